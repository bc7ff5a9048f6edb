// The single writer. Saves and deletes from every thread queue here; one thread takes
// whatever is waiting (up to kMaxBatch requests) and applies it in one write transaction:
//
//   - a request that fails is aborted alone, the others of the batch go on; an event is
//     stored whole or not at all (saves write straight into the batch's transaction, as
//     nothing they check can fail after their first put but LMDB itself; when LMDB does,
//     the batch is applied again with every request in a nested transaction of its own;
//     deletes, which can fail half-way, always are);
//   - later requests of a batch see the earlier ones (a duplicate inside one batch is
//     found);
//   - one commit covers the batch. The environment is opened with MDB_NOMETASYNC: the
//     commit syncs the data pages and writes the meta page; a second thread then syncs
//     the file once for every batch committed meanwhile, and only after that sync does
//     any caller hear its result. So the next batch is applied while the last one's sync
//     runs, and an OK is still only given for a write that is on disk. When a commit or
//     its sync fails, every request that reached the transaction gets that error.
//
// Results are delivered through the requests' callbacks, on the completion thread, in
// queue order; a callback must be cheap and must not wait for another write.
//
// Thread-safety: submit() from any thread; close() once, not from a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  // Completes everything queued, then stops both threads. Idempotent.
  void close();
  // True on the writer's threads, where waiting for a write would wait on itself.
  bool onWriterThread() const;

  uint64_t commits() const { return commits_.load(); }
  uint64_t requests() const { return requests_.load(); }

 private:
  struct Outcome {
    WriteCallback done;
    Status result;
    bool needsSync;  // reached a transaction whose commit succeeded
  };

  void run();
  void completeSynced();
  // Applies the batch in one write transaction and commits it; hands the outcomes to the
  // completion thread.
  void commitBatch(std::deque<WriteRequest>& batch);
  // Applies each request in txn, filling results. With nestSaves false, saves write into
  // txn itself; returns false when one of them failed in LMDB (txn must then be aborted).
  bool applyRequests(MDB_txn* txn, const std::deque<WriteRequest>& batch,
                     std::vector<Status>& results, bool nestSaves);

  std::shared_ptr<Environment> env_;
  std::atomic<uint32_t>& lastId_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<WriteRequest> queue_;  // guarded by mu_
  bool stopping_ = false;           // guarded by mu_

  std::mutex doneMu_;
  std::condition_variable doneWake_;
  std::vector<Outcome> committed_;  // guarded by doneMu_: waiting for the sync
  bool writerEnded_ = false;        // guarded by doneMu_

  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> requests_{0};
  std::thread completer_;
  std::thread thread_;
};

}  // namespace tiervale::notehold::lmdb
