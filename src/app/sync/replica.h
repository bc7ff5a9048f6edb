// REPLICA_OF: a read replica that follows its primary. Once at start and then
// SYNC_INTERVAL seconds after each round ends, a round
//   1. reads the primary's relay key from its information document and checks it against
//      the pinned one (primary_pin.h); a document that cannot be read, or names another
//      key, ends the round there: nothing is taken from a peer that is not the primary;
//   2. takes the primary's member list (primary_members.h) into the mirrored Whitelist,
//      logging the first list in one line and then each member added or removed as the
//      other doors do (via=replica); a list that fails its checks is logged and the old
//      one kept;
//   3. pulls what the replica lacks (sync_local.h: reconciliation, bulk import); ids the
//      primary named and did not deliver fail the round;
//   4. deletes what the primary no longer holds: the ids only the replica holds, once the
//      pull has succeeded, through the single writer kDeleteBatch at a time. A round that
//      would delete more than kReplicaDeleteFraction of the store (beyond
//      kReplicaDeleteFloor events), or every event while the primary holds none of them,
//      or more than the daily share (deletion_budget.h), deletes nothing and logs a
//      warning: a primary answering a shrinking set by mistake, or on purpose, cannot
//      empty its replicas, at once or slowly.
// The connections answer the primary's AUTH challenge with the replica's own key, which a
// members-only primary lists in REPLICA_KEYS. A round is good when every step succeeds;
// a failed round is logged at WRN with the first cause. health() is the /healthz check:
// an error once the last good round (or the start) is older than three intervals.
// Metrics: the lag in seconds since the last good round, the events pulled and deleted by
// the last round, rounds by outcome.
//
// Thread-safety: start and stop from one thread; rounds run on a thread of their own;
// health and refreshLag from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/membership/whitelist.h"
#include "app/sync/deletion_budget.h"
#include "app/sync/primary_pin.h"
#include "app/sync/sync_local.h"
#include "client/pool.h"
#include "notehold/lmdb_backend.h"
#include "relay/relay_config.h"
#include "util/context.h"
#include "util/logger.h"
#include "util/status.h"

namespace tiervale::app {

inline constexpr double kReplicaDeleteFraction = 0.10;
inline constexpr size_t kReplicaDeleteFloor = 10;

// The primary's pages: ws:// becomes http://, wss:// https://.
std::string primaryWebUrl(const std::string& primaryUrl);
// The OK of every EVENT a replica is sent:
// "restricted: this relay is a read replica; publish to <primaryUrl>".
std::string replicaWriteRefusal(const std::string& primaryUrl);
// Answers every EVENT with that refusal, ahead of every other hook: join and leave
// requests included.
void installReplicaRefusals(relay::RelayConfig& config, const std::string& primaryUrl);

// Whether a round may delete n of the local events the replica holds, the primary holding
// none of them when primaryHoldsNone.
bool replicaMayDelete(size_t n, size_t local, bool primaryHoldsNone);

struct ReplicaMetrics {
  explicit ReplicaMetrics(prometheus::Registry& registry);
  prometheus::Gauge& lagSeconds;
  prometheus::Gauge& pulled;
  prometheus::Gauge& deleted;
  prometheus::Family<prometheus::Counter>& rounds;
  prometheus::Counter& goodRounds;
  prometheus::Counter& failedRounds;
};

struct ReplicaOptions {
  std::string primaryUrl;
  std::chrono::seconds interval{300};
  std::string authSecretKey;  // the replica's own key, for the primary's AUTH challenge
  std::string primarySelf;    // PRIMARY_SELF, or empty: the first key seen, kept at pinPath
  std::string pinPath;
  double dailyDeleteFraction = 0.10;
  // After each round's pull and deletions (whatever came of them), with the primary's
  // key: what follows the primary's own events (the rooms) reads them. May be empty.
  std::function<void(const std::string& primarySelf)> afterPull;
};

class Replica {
 public:
  // Every reference must outlive the object; members must be a mirror (mirrorPrimary).
  Replica(ReplicaOptions options, notehold::LMDBBackend& db, Whitelist& members,
          prometheus::Registry& registry, const util::Logger& log);
  ~Replica();  // stop()

  // Reads the pin file (PrimaryPin::load's errors), then starts the rounds.
  util::Status start();
  // Ends a round under way at its next step and waits for the thread.
  void stop();

  // Ok, or "no good round with the primary for N s (the most is 3 intervals, M s)".
  util::Status health() const;
  // Sets the lag gauge to now.
  void refreshLag() const;

 private:
  void run();
  bool round();
  util::Status checkPrimary(std::string& self);
  util::Status followMembers(const std::string& self);
  // Deletes gone unless a bound refuses (then the error says which); deleted counts.
  util::Status deleteGone(const Pull& pull, size_t& deleted);
  double secondsSinceGood() const;

  const ReplicaOptions options_;
  const std::string& url_;
  notehold::LMDBBackend& db_;
  Whitelist& members_;
  const util::Logger& log_;
  ReplicaMetrics metrics_;
  const util::Context ctx_;
  client::Pool pool_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null when the system's CAs failed to load
  PrimaryPin pin_;                 // the round thread's
  DeletionBudget budget_;          // the round thread's
  bool listTaken_ = false;         // the round thread's
  std::atomic<int64_t> lastGood_;  // steady_clock ticks; the start until a round is good
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tiervale::app
