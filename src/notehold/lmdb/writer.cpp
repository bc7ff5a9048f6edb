#include "notehold/lmdb/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "util/logger.h"

namespace tiervale::notehold::lmdb {

// Both threads start inside the initializer list, which is sound because completer_ and thread_
// are declared last: every member they use is constructed by then. Keep them last when adding
// fields.
Writer::Writer(std::shared_ptr<Environment> env, std::atomic<uint32_t>& lastId, size_t maxBatch,
               WriteBatchObserver observer, std::chrono::microseconds gatherWait)
    : env_(std::move(env)),
      lastId_(lastId),
      maxBatch_(std::max<size_t>(1, maxBatch)),
      observer_(std::move(observer)),
      gatherWait_(gatherWait),
      completer_([this] { deliver(); }),
      thread_([this] { run(); }) {}

Writer::~Writer() { close(); }

void Writer::submit(WriteRequest request) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(request));
      wake_.notify_one();
      return;
    }
  }
  // Runs on the caller's thread with mu_ released, so a callback that submits again does not
  // deadlock.
  request.done(Status::error("store is closed"));
}

void Writer::withdraw() {
  withdrawn_++;
  // Both sequentially consistent: either the writer sees this withdrawal when it checks,
  // or this sees it gathering and wakes it.
  if (gathering_.load()) {
    // The writer holds mu_ from testing its condition until it sleeps; taking mu_ here keeps the
    // notify from falling between the two and being lost.
    std::lock_guard lock(mu_);
    wake_.notify_one();
  }
}

// Compares totals against a snapshot, so announcements made during the wait do not prolong it:
// with 5 announced and 3 withdrawn, it ends when withdrawn_ reaches 5, whatever announced_ is by
// then.
void Writer::gatherAnnounced(std::unique_lock<std::mutex>& lock) {
  const uint64_t until = announced_.load();
  auto arrived = [&] { return stopping_ || queue_.size() >= maxBatch_ || withdrawn_.load() >= until; };
  if (arrived()) return;
  // Must be set before wait_for, which tests the condition again: that catches a withdrawal made
  // just after the first test, whose withdraw() saw the flag down and woke nobody.
  gathering_ = true;
  wake_.wait_for(lock, gatherWait_, arrived);
  gathering_ = false;
}

void Writer::close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  // run() leaves only with an empty queue, so this join waits for the remaining batches; the next
  // one waits for their callbacks. After a first close() neither thread is joinable.
  if (thread_.joinable()) thread_.join();
  if (completer_.joinable()) completer_.join();
}

bool Writer::onWriterThread() const {
  std::thread::id self = std::this_thread::get_id();
  return self == thread_.get_id() || self == completer_.get_id();
}

void Writer::run() {
  std::deque<WriteRequest> batch;
  std::vector<Outcome> outcomes;
  for (;;) {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is applied
    gatherAnnounced(lock);
    // Read after gathering, which releases mu_ while it waits and lets the queue grow. With 5000
    // queued and a cap of 4096, this turn takes 4096 and the next finds 904.
    size_t n = std::min(queue_.size(), maxBatch_);
    auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    lock.unlock();

    commitBatch(batch, outcomes);
    batch.clear();
    std::lock_guard done(doneMu_);
    // Appends, since deliver() may still be busy with earlier batches; what piles up here is taken
    // in one swap and shares one sync.
    ready_.insert(ready_.end(), std::make_move_iterator(outcomes.begin()), std::make_move_iterator(outcomes.end()));
    outcomes.clear();
    doneWake_.notify_one();
  }
  std::lock_guard lock(doneMu_);
  writerEnded_ = true;
  doneWake_.notify_one();
}

Status Writer::applyRequests(MDB_txn* txn, const std::deque<WriteRequest>& batch,
                             std::vector<Status>& results, bool nestEach, Applied& applied) {
  const Layout& layout = env_->layout();
  // A save's removals count once it is stored.
  auto count = [&applied](const SaveAdmission& admission) {
    applied.wrote = true;
    for (const Removal& r : admission.removals) (r.replaced ? applied.replaced : applied.deleted)++;
  };
  for (size_t i = 0; i < batch.size(); i++) {
    const WriteRequest& r = batch[i];
    if (!r.refused.ok()) {
      results[i] = r.refused;
    } else if (nestEach) {
      std::optional<SaveAdmission> stored;
      results[i] = withTxn(
          env_->env(), 0,
          [&](MDB_txn* nested) -> Status {
            if (r.op != WriteRequest::Op::Save) return applyRequest(nested, layout, lastId_, r);
            Result<SaveAdmission> admission = admitSave(nested, layout, lastId_, r);
            if (!admission.ok()) return admission.status();
            if (Status s = writeSave(nested, layout, r, *admission); !s.ok()) return s;
            stored = std::move(admission).value();
            return {};
          },
          txn);
      // A delete may have found nothing to remove; the others surely wrote.
      if (results[i].ok() && stored) count(*stored);
      else if (results[i].ok() && r.op != WriteRequest::Op::Delete) applied.wrote = true;
    } else if (r.op == WriteRequest::Op::Save) {
      Result<SaveAdmission> admission = admitSave(txn, layout, lastId_, r);
      if (!admission.ok()) {
        results[i] = admission.status();
      } else if (Status s = writeSave(txn, layout, r, *admission); !s.ok()) {
        return s;
      } else {
        count(*admission);
      }
    } else if (r.op == WriteRequest::Op::ReplaceRooms) {
      if (Status s = applyRequest(txn, layout, lastId_, r); !s.ok()) return s;
      applied.wrote = true;
    } else if (r.op != WriteRequest::Op::Delete) {
      const bool ban = r.op == WriteRequest::Op::PutBan || r.op == WriteRequest::Op::RemoveBan;
      if (Status s = ban ? admitBanChange(txn, layout, r) : admitBlobChange(txn, layout, r); !s.ok()) {
        results[i] = s;
      } else if (Status w = ban ? writeBanChange(txn, layout, r) : writeBlobChange(txn, layout, r); !w.ok()) {
        return w;
      } else {
        applied.wrote = true;
      }
    } else {
      Result<std::optional<std::string>> serial = admitDelete(txn, layout, r);
      if (!serial.ok()) {
        results[i] = serial.status();
      } else if (!serial->has_value()) {
        // nothing stored under the id: done
      } else if (Status s = writeDelete(txn, layout, r, **serial); !s.ok()) {
        return s;
      } else {
        applied.wrote = true;
      }
    }
  }
  return {};
}

void Writer::commitBatch(std::deque<WriteRequest>& batch, std::vector<Outcome>& outcomes) {
  std::vector<Status> results(batch.size());
  const uint32_t firstSerial = lastId_.load();
  Status batchError;
  Applied applied;
  MDB_txn* txn = nullptr;
  // At most two passes: the nested one records each failure in results and never returns an error,
  // so it ends the loop.
  for (bool nestEach : {false, true}) {
    if (int rc = mdb_txn_begin(env_->env(), nullptr, 0, &txn)) {
      batchError = lmdbError("mdb_txn_begin", rc);
      break;
    }
    Status failed = applyRequests(txn, batch, results, nestEach, applied);
    if (failed.ok()) break;
    // A write failed half-way in LMDB: start over, each request on its own.
    util::logDiagnostic("", fmt::format("lmdb: a write failed ({}); applying its batch of {} one by one",
                                        failed.message(), batch.size()));
    mdb_txn_abort(txn);
    txn = nullptr;
    // The aborted pass stored nothing under the serials it took, so the counter goes back along
    // with applied and results.
    lastId_.store(firstSerial);
    applied = {};
    std::fill(results.begin(), results.end(), Status());
  }
  WriteBatchStats stats{batch.size()};
  if (batchError.ok()) {
    auto start = std::chrono::steady_clock::now();
    // Frees txn even when it fails, so no abort may follow.
    int rc = mdb_txn_commit(txn);
    stats.commitTime = std::chrono::steady_clock::now() - start;
    if (rc) {
      batchError = lmdbError("mdb_txn_commit", rc);
    } else {
      commits_++;
      replaced_ += applied.replaced;
      deleted_ += applied.deleted;
    }
  }
  if (!batchError.ok())
    util::logDiagnostic("", fmt::format("lmdb: {} writes failed: {}", batch.size(), batchError.message()));
  requests_ += batch.size();
  if (observer_) observer_(stats);

  outcomes.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    bool inTxn = batch[i].refused.ok();
    // Replaces individual verdicts too: a duplicate may have been judged against an event saved
    // earlier in this batch, which was not stored after all.
    if (inTxn && !batchError.ok()) results[i] = batchError;
    // Holds for a request that wrote nothing if another in the batch did, as its answer may rest
    // on that write.
    outcomes.push_back({std::move(batch[i].done), std::move(results[i]), inTxn && batchError.ok() && applied.wrote});
  }
}

void Writer::deliver() {
  std::vector<Outcome> ready;
  for (;;) {
    {
      std::unique_lock lock(doneMu_);
      doneWake_.wait(lock, [&] { return writerEnded_ || !ready_.empty(); });
      if (ready_.empty()) return;  // the writer has ended and everything is delivered
      ready.swap(ready_);
    }
    // The commits wrote their meta pages unsynced; the writer is meanwhile at the next.
    if (std::any_of(ready.begin(), ready.end(), [](const Outcome& o) { return o.needsSync; })) {
      // One sync covers every batch in ready; if it fails, only outcomes that depended on it
      // change.
      if (Status synced = syncFile(*env_); !synced.ok()) {
        util::logDiagnostic("", fmt::format("lmdb: {} writes failed: {}", ready.size(), synced.message()));
        for (Outcome& o : ready)
          if (o.needsSync) o.result = synced;
      }
    }
    // Runs without doneMu_, so the writer can hand over its next batch meanwhile.
    for (Outcome& o : ready) o.done(std::move(o.result));
    ready.clear();
  }
}

}  // namespace tiervale::notehold::lmdb
