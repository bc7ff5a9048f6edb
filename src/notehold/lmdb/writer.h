// The single writer. Saves and deletes from every thread queue here; one thread takes
// whatever is waiting (up to kMaxBatch requests) and applies it in one write transaction,
// each request in a nested transaction of its own:
//
//   - a request that fails is aborted alone, the others of the batch go on; an event is
//     stored whole or not at all;
//   - later requests of a batch see the earlier ones (a duplicate inside one batch is
//     found);
//   - one commit, and so one disk sync, covers the batch; only after it does any caller
//     hear its result; when it fails, every request that reached the transaction gets
//     the commit's error.
//
// Results are delivered through the requests' callbacks, on the writer thread, in queue
// order; a callback must be cheap and must not wait for another write.
//
// Thread-safety: submit() from any thread; close() once, not from the writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "notehold/lmdb/lib.h"
#include "notehold/lmdb/write_request.h"

namespace tiervale::notehold::lmdb {

class Writer {
 public:
  static constexpr size_t kMaxBatch = 1024;

  Writer(std::shared_ptr<Environment> env, std::atomic<uint32_t>& lastId);
  ~Writer();  // close()

  // Queues the request; after close() it is completed at once with an error.
  void submit(WriteRequest request);
  // Completes everything queued, then stops the thread. Idempotent.
  void close();
  bool onWriterThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  uint64_t commits() const { return commits_.load(); }
  uint64_t requests() const { return requests_.load(); }

 private:
  void run();
  void applyBatch(std::deque<WriteRequest>& batch);

  std::shared_ptr<Environment> env_;
  std::atomic<uint32_t>& lastId_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<WriteRequest> queue_;  // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace tiervale::notehold::lmdb
