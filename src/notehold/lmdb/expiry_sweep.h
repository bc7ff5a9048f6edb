// Expired events (NIP-40): finding them by the expiration index, and the background
// thread that has them deleted.
//
// Queries stop serving an event the moment it expires (query_stream.h); the sweep then
// takes it out of the store. It reads the expiration index in a read-only transaction and
// hands the events it finds to the store's single writer as ordinary deletes, a bounded
// number at a time, waiting until they are durable before it asks for more: so a sweep
// never makes a write transaction larger than a batch of publishes, and publishing goes
// on between its rounds.
//
// Thread-safety: expiredEvents from any thread. An ExpirySweeper is started and stopped
// by one owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "nostr/event.h"
#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

// At most most stored events whose expiration (the index key) is at or before now, the
// earliest first. An entry whose record is gone, does not decode or has not expired by
// its own tags is passed over.
// Errors: "failed to begin read transaction: ...", LMDB's.
Result<std::vector<nostr::Event>> expiredEvents(Environment& env, int64_t now, size_t most);

// Runs sweep every interval on a thread of its own, from start() until stop() (which
// waits for a sweep under way to end).
class ExpirySweeper {
 public:
  ExpirySweeper(std::chrono::milliseconds interval, std::function<void()> sweep);
  ~ExpirySweeper();  // stop()
  ExpirySweeper(const ExpirySweeper&) = delete;
  ExpirySweeper& operator=(const ExpirySweeper&) = delete;

  void start();
  void stop();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const std::function<void()> sweep_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tiervale::notehold::lmdb
