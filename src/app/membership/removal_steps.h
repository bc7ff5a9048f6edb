// What becomes of keys that lose membership, besides the tree and the relay's 8001s: an
// ordered list of steps that features install at start (MembershipActions::
// addRemovalStep), such as the deletion of the keys' events. Every change that takes keys
// out of the tree (a removal, a ban, a leave) and every purge of a former member's events
// runs the list in order once its 8001s are stored; a change cut short by a crash runs it
// again, whole, at the next start. So each step must be idempotent (done twice is done
// once) and must read what it acts on from the store, not from memory.
//
// Thread-safety: steps run on the thread of the change (a web or relay worker, or the
// start), any number at once for different changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/membership/membership_journal.h"
#include "util/status.h"

namespace tiervale::app {

struct LostMembership {
  IntentAction action;                   // Remove, Ban, Leave or Purge
  const std::vector<std::string>& keys;  // lower case, the key asked for first
  bool deleteEvents;                     // what the keys published goes too
  const std::string& by;                 // the remover or banner; "" for a leave
  std::string_view door;                 // where the change came from, for the steps' log lines
};

struct StepResult {
  uint64_t deleted = 0;  // events (or other items) deleted, durable
  util::Status error;    // what stopped the step early; the change is finished again at start
};

struct RemovalStep {
  std::string name;  // for the log
  std::function<StepResult(const LostMembership&)> run;
};

}  // namespace tiervale::app
