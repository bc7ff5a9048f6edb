// What one subscription shares between the pool's I/O thread, which feeds it, and the
// thread that reads it. Internal to the client layer.
//
// The I/O thread hands over event texts as received, unchecked: parsing and the id and
// signature checks are CPU work and run in the reader's thread.
//
// Thread-safety: the marked members are guarded by mu; the rest is set before the state
// is shared (immutable) or touched only on the I/O thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nostr/filter.h"

namespace tiervale::client {

class Connection;

struct SubscriptionState {
  // Bounds on what waits to be read: a relay that floods a subscription loses the excess.
  static constexpr size_t kMaxQueued = 1000;
  static constexpr size_t kMaxQueuedBytes = 16 << 20;

  SubscriptionState(std::string id, std::vector<nostr::Filter> filters, size_t relays)
      : id(std::move(id)), filters(std::move(filters)), pendingRelays(relays) {}

  const std::string id;  // the subscription id sent to the relays
  const std::vector<nostr::Filter> filters;

  // I/O thread only: where the subscription was sent, for the CLOSE at its end.
  std::vector<std::weak_ptr<Connection>> connections;

  // I/O thread: an event text from one of the relays.
  void pushEvent(std::string json);
  // I/O thread: a relay has sent EOSE (why empty), or CLOSED or failed (why says so).
  // Once per relay.
  void relayDone(std::string why = {});
  // Any thread: no more events will be read.
  void end();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // guarded by mu
  size_t queuedBytes = 0;         // guarded by mu
  size_t pendingRelays;           // guarded by mu: relays still serving stored events
  bool ended = false;             // guarded by mu
  std::string failure;            // guarded by mu: the first relay's why, if any
};

}  // namespace tiervale::client
