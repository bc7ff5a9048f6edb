// The single writer. Saves and deletes from every thread queue here; one thread takes
// whatever is waiting (up to the batch cap its owner gives, LMDBBackend::MaxWriteBatch)
// and applies it in one write transaction:
//
//   - a request that fails is aborted alone, the others of the batch go on; an event is
//     stored or deleted whole or not at all (requests write straight into the batch's
//     transaction, as each checks everything it can fail on before its first write, and
//     after it only LMDB itself can fail; when LMDB does, the batch is applied again with
//     every request in a nested transaction of its own);
//   - later requests of a batch see the earlier ones (a duplicate inside one batch is
//     found);
//   - one commit covers the batch. The environment is opened with MDB_NOMETASYNC: a
//     commit syncs the file and then writes its meta page without syncing it. The
//     delivering thread syncs the file once more, for that page, before it reports the
//     batch, while this thread applies and commits the next one; batches that settle
//     together share that sync. No result is reported before its commit's meta page is
//     on disk. When a commit or that sync fails, every request that reached the
//     transaction gets the error.
//
// Writes of one burst share a commit: a caller announces a write it is about to submit
// (an event under its checks) and withdraws the announcement once it has submitted it,
// or knows it will not. Before a commit the writer waits for the writes announced by
// then, at most gatherWait: the commit it is about to make would otherwise be followed at
// once by one more for them, each with its own syncs. A request is never completed
// before its commit, whatever was announced.
//
// Results are delivered through the requests' callbacks, on a second thread (so that the
// writer goes on committing meanwhile), in queue order; a callback must be cheap and must
// not wait for another write.
//
// After each batch the observer, when set, hears its size and how long its commit (the
// sync of its data included) took, on the writer thread; it must be cheap.
//
// Thread-safety: submit(), announce() and withdraw() from any thread; close() once, not
// from a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "notehold/lmdb/lib.h"
#include "notehold/lmdb/write_request.h"
#include "notehold/write_batch_stats.h"

namespace tiervale::notehold::lmdb {

class Writer {
 public:
  // A little more than a signature check takes, less than a commit.
  static constexpr std::chrono::microseconds kGatherWait{1000};

  // maxBatch: requests per transaction at most (0 counts as 1).
  Writer(std::shared_ptr<Environment> env, std::atomic<uint32_t>& lastId, size_t maxBatch,
         WriteBatchObserver observer = {}, std::chrono::microseconds gatherWait = kGatherWait);
  ~Writer();  // close()

  // Queues the request; after close() it is completed at once with an error.
  void submit(WriteRequest request);
  // A write is coming; each announce() needs one withdraw(), after its submit() if any.
  void announce() { announced_++; }
  void withdraw();
  // Completes everything queued, then stops both threads. Idempotent.
  void close();
  // True on the writer's threads, where waiting for a write would wait on itself.
  bool onWriterThread() const;

  uint64_t commits() const { return commits_.load(); }
  uint64_t requests() const { return requests_.load(); }
  // Stored events removed by committed saves: older versions of a slot, and the events
  // of deletion requests (save_rules.h).
  uint64_t replaced() const { return replaced_.load(); }
  uint64_t deleted() const { return deleted_.load(); }

 private:
  struct Outcome {
    WriteCallback done;
    Status result;
    bool needsSync;  // reached a transaction whose commit succeeded and wrote
  };

  void run();
  // Waits, at most gatherWait_, until every write announced by now is withdrawn (or the
  // queue holds a full batch, or close() began). Called and returns with lock held.
  void gatherAnnounced(std::unique_lock<std::mutex>& lock);
  // The delivering thread: syncs the meta pages of what is ready, then runs its callbacks.
  void deliver();
  // Applies the batch in one write transaction and commits it: the place where a batch
  // becomes stored. Fills outcomes.
  void commitBatch(std::deque<WriteRequest>& batch, std::vector<Outcome>& outcomes);
  // What the requests applied so far in a transaction did.
  struct Applied {
    bool wrote = false;     // one wrote
    uint64_t replaced = 0;  // older versions removed by saves
    uint64_t deleted = 0;   // events removed by deletion requests
  };
  // Applies each request in txn, filling results and applied. With nestEach false,
  // requests write into txn itself; returns the error of one that failed in LMDB (txn
  // must then be aborted).
  Status applyRequests(MDB_txn* txn, const std::deque<WriteRequest>& batch,
                       std::vector<Status>& results, bool nestEach, Applied& applied);

  std::shared_ptr<Environment> env_;
  std::atomic<uint32_t>& lastId_;
  const size_t maxBatch_;
  const WriteBatchObserver observer_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<WriteRequest> queue_;  // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  const std::chrono::microseconds gatherWait_;
  std::atomic<uint64_t> announced_{0};
  std::atomic<uint64_t> withdrawn_{0};
  std::atomic<bool> gathering_{false};  // set under mu_: a withdraw() must wake the writer

  std::mutex doneMu_;
  std::condition_variable doneWake_;
  std::vector<Outcome> ready_;    // guarded by doneMu_: committed, to be synced and delivered
  bool writerEnded_ = false;      // guarded by doneMu_

  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> replaced_{0};
  std::atomic<uint64_t> deleted_{0};
  std::thread completer_;
  std::thread thread_;
};

}  // namespace tiervale::notehold::lmdb
