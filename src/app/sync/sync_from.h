// SYNC_FROM: a relay that keeps itself level with others (a read replica with its
// primary). Once at start, and then SYNC_INTERVAL seconds after each round ends, it
// reconciles all its events with each listed relay (client::syncWithRelay, direction
// down) and stores what it lacks through its own single writer, as an import stores
// events: verified, replaceable rules applied, no membership rule (the operator chose
// those relays). Each relay has its own thread and schedule, so a relay that is slow or
// hostile (its rounds end only at the sync's bounds) holds back no other. One log line
// per relay and round (a failed one at WRN); an abandoned reconciliation's line says after
// how many rounds. Ids a relay names and then does not deliver fail the round. AUTH
// challenges are answered with the relay's own key, so that a members-only relay that
// lists it in REPLICA_KEYS lets it read.
//
// Thread-safety: start and stop from one thread; each relay's rounds run on a thread of
// their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/sync_local.h"
#include "client/pool.h"
#include "notehold/lmdb_backend.h"
#include "util/context.h"
#include "util/logger.h"

namespace tiervale::app {

// The fields of a pull's log line (refused: what the importer refused; missing: what the
// relay did not deliver), and what made it fail (the reconciliation's error, else the
// importer's, else ids not delivered), if anything did.
std::vector<util::LogField> pullLogFields(const std::string& url, const Pull& pull, double seconds);
util::Status pullError(const Pull& pull);

class SyncFrom {
 public:
  // db and log must outlive the object; authSecretKey: the relay's own key.
  SyncFrom(std::vector<std::string> urls, std::chrono::seconds interval, const std::string& authSecretKey,
           notehold::LMDBBackend& db, const util::Logger& log);
  ~SyncFrom();  // stop()

  // Starts the rounds (nothing when no relay is listed).
  void start();
  // Ends a round under way at its next step and waits for the thread.
  void stop();

 private:
  void run(const std::string& url);
  void round(const std::string& url);

  const std::vector<std::string> urls_;
  const std::chrono::seconds interval_;
  notehold::LMDBBackend& db_;
  const util::Logger& log_;
  const util::Context ctx_;
  client::Pool pool_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace tiervale::app
