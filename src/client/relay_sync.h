// One sync of a local set of events with a relay over the pool: NIP-77 reconciliation on
// a channel, then the events the local side lacks fetched with REQs by id and the ones the
// relay lacks sent with EVENTs, in batches. Used by a relay's SYNC_FROM; the local
// store is the caller's (LocalSide), so a one-shot command can drive it the same way.
//
// Downloaded events reach LocalSide::store only after the subscription's checks (they
// parse, carry their correct id and a valid signature, and match the ids asked for).
// Ids the relay names but does not deliver (deleted meanwhile, or past its own caps after
// a retry) count as missing. Uploads count as sent when the relay's OK accepts them
// ("duplicate:" included) and as refused, by the relay's reason, otherwise.
//
// Failures (the relay unreachable or silent past kSyncReplyTimeout, NEG-ERR, a message
// that does not decode, a reconciliation past kSyncMaxRounds or kSyncMaxReconcileTime)
// end the sync with an error; the report says how far it got. The bounds are what ends
// a sync with a relay that never lets the reconciliation finish (answering every message
// with ranges that never agree): a genuine reconciliation of 500,000 events needs a few
// hundred rounds at most, most of them the frames of id lists.
//
// Thread-safety: runs on the caller's thread; progress is called on it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/pool.h"
#include "nostr/event.h"
#include "nostr/filter.h"
#include "nostr/negentropy_codec.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::client {

enum class SyncDirection { Down, Up, Both };

// The longest wait for any one answer of the relay.
inline constexpr std::chrono::seconds kSyncReplyTimeout{60};
// The most rounds (the relay's NEG-MSGs answered) and the longest time one
// reconciliation may take before it is abandoned.
inline constexpr size_t kSyncMaxRounds = 2000;
inline constexpr std::chrono::minutes kSyncMaxReconcileTime{10};
// The largest negentropy message sent (bytes before hex): well inside the message limits
// relays commonly set.
inline constexpr size_t kSyncFrameLimit = 60000;

struct LocalSide {
  // The stored events among ids (those gone meanwhile are simply absent).
  std::function<std::vector<nostr::Event>(const std::vector<std::string>& ids)> load;
  // Takes one downloaded, verified event.
  std::function<void(nostr::Event)> store;
};

struct SyncReport {
  size_t rounds = 0;       // reconciliation messages answered by the relay
  size_t have = 0;         // ids only the local side holds
  size_t need = 0;         // ids only the relay holds
  size_t downloaded = 0;   // events handed to LocalSide::store
  size_t missing = 0;      // needed ids the relay did not deliver
  size_t uploaded = 0;     // events the relay accepted
  std::map<std::string, size_t> refused;  // uploads the relay refused, by its reason
  util::Status error;      // why the sync stopped early, if it did
};

struct SyncOptions {
  nostr::Filter filter;  // the set reconciled (its limit, if any, included)
  SyncDirection direction = SyncDirection::Both;
  size_t batch = 250;    // ids per REQ, events per EVENT batch
  // Called after every round and batch.
  std::function<void(const SyncReport&)> progress;
};

// local: the local side's (created_at, id) of every event the filter selects, sorted
// (nostr::negentropy::sortItems).
SyncReport syncWithRelay(Pool& pool, const util::Context& ctx, const std::string& url,
                         const std::vector<nostr::negentropy::Item>& local,
                         const SyncOptions& options, const LocalSide& side);

}  // namespace tiervale::client
