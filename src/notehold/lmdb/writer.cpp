#include "notehold/lmdb/writer.h"

#include <algorithm>
#include <vector>

namespace tiervale::notehold::lmdb {

Writer::Writer(std::shared_ptr<Environment> env, std::atomic<uint32_t>& lastId)
    : env_(std::move(env)), lastId_(lastId), thread_([this] { run(); }) {}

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
  request.done(Status::error("store is closed"));
}

void Writer::close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void Writer::run() {
  std::deque<WriteRequest> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is done
      size_t n = std::min(queue_.size(), kMaxBatch);
      auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n);
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
      queue_.erase(queue_.begin(), end);
    }
    applyBatch(batch);
    batch.clear();
  }
}

void Writer::applyBatch(std::deque<WriteRequest>& batch) {
  const Layout& layout = env_->layout();
  std::vector<Status> results(batch.size());
  std::vector<bool> inTxn(batch.size(), false);
  MDB_txn* parent = nullptr;
  Status batchError;
  if (int rc = mdb_txn_begin(env_->env(), nullptr, 0, &parent)) batchError = lmdbError("mdb_txn_begin", rc);
  for (size_t i = 0; i < batch.size(); i++) {
    const WriteRequest& r = batch[i];
    if (!r.refused.ok()) {
      results[i] = r.refused;
      continue;
    }
    inTxn[i] = true;
    if (!batchError.ok()) continue;
    results[i] = withTxn(
        env_->env(), 0,
        [&](MDB_txn* txn) {
          return r.op == WriteRequest::Op::Save ? applySave(txn, layout, lastId_, r)
                                                : applyDelete(txn, layout, r);
        },
        parent);
  }
  if (batchError.ok()) {
    if (int rc = mdb_txn_commit(parent)) batchError = lmdbError("mdb_txn_commit", rc);
    else commits_++;
  }
  requests_ += batch.size();
  for (size_t i = 0; i < batch.size(); i++) {
    if (inTxn[i] && !batchError.ok()) results[i] = batchError;
    batch[i].done(results[i]);
  }
}

}  // namespace tiervale::notehold::lmdb
