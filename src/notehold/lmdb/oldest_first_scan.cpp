/*
 * Streams stored events in order of created_at for an export. openOldestFirstScan turns the
 * filter's time bounds into a range of index keys and begins the read transaction; the stream then
 * walks that range, one matching event per call of next. Index entries whose record is missing or
 * unreadable are logged and passed over, so one bad record does not stop an export. A walk that
 * fails ends like a finished one, with false, and the log tells them apart.
 */
#include "notehold/lmdb/oldest_first_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "notehold/binary/big_endian.h"
#include "notehold/binary/record.h"
#include "util/hex.h"
#include "util/logger.h"

namespace tiervale::notehold::lmdb {
namespace {

// Owns its transaction and cursor. Both are released when the walk ends or when the stream is
// destroyed, whichever comes first.
class OldestFirstScan final : public nostr::EventStream {
 public:
  OldestFirstScan(std::shared_ptr<Environment> env, nostr::Filter rest, uint32_t since,
                  uint32_t until, MDB_txn* txn)
      : env_(std::move(env)), rest_(std::move(rest)), since_(since), until_(until), txn_(txn) {}

  ~OldestFirstScan() override { finish(); }

  // The first call positions the cursor and later ones step past the event handed out before.
  // Records are decoded straight into out, so its content counts only when the result is true.
  bool next(nostr::Event& out) override {
    // finish clears txn_, so calls after the end keep returning false.
    if (!txn_) return false;
    int rc = started_ ? step(MDB_NEXT) : position();
    started_ = true;
    for (; rc == 0; rc = step(MDB_NEXT)) {
      if (key_.mv_size != 4) continue;
      // Keys ascend, so nothing further on can be in range. rc is still 0 here, and no failure is
      // logged.
      if (binary::getU32(static_cast<const uint8_t*>(key_.mv_data)) > until_) break;
      MDB_val record;
      if (int r = mdb_get(txn_, env_->layout().rawNotehold, &val_, &record)) {
        util::logDiagnostic("", fmt::format("lmdb: export: serial {} of the created_at index is "
                                            "not in raw: {}",
                                            util::hexEncode(fromVal(val_)), mdb_strerror(r)));
        continue;
      }
      if (Status s = binary::Unmarshal(fromVal(record), out); !s.ok()) {
        util::logDiagnostic("", fmt::format("lmdb: export: record of serial {} skipped: {}",
                                            util::hexEncode(fromVal(val_)), s.message()));
        continue;
      }
      if (nostr::matches(rest_, out)) return true;
    }
    if (rc != 0 && rc != MDB_NOTFOUND)
      util::logDiagnostic("", fmt::format("lmdb: export: failed to walk the created_at index: {}",
                                          mdb_strerror(rc)));
    // Done here rather than left to the destructor, so a finished stream that is still held does
    // not pin its snapshot.
    finish();
    return false;
  }

 private:
  int position() {
    if (int rc = mdb_cursor_open(txn_, env_->layout().indexCreatedAt, &cur_)) {
      // Tells finish that there is no cursor to close.
      cur_ = nullptr;
      return rc;
    }
    uint8_t start[4];
    binary::putU32(start, since_);
    // Points at a local array only for the call: on success LMDB sets key_ to the key it found,
    // the first one at or after since_. On failure key_ is not read again.
    key_ = MDB_val{4, start};
    return mdb_cursor_get(cur_, &key_, &val_, MDB_SET_RANGE);
  }

  // MDB_NEXT also visits the serials under one key, so events of the same second come out in
  // serial order.
  int step(MDB_cursor_op op) { return mdb_cursor_get(cur_, &key_, &val_, op); }

  // The cursor is closed before its transaction. Clearing both pointers makes a second call, as
  // from the destructor, do nothing.
  void finish() {
    if (cur_) mdb_cursor_close(cur_);
    cur_ = nullptr;
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

  std::shared_ptr<Environment> env_;  // keeps the environment open while the stream lives
  nostr::Filter rest_;                // the conditions checked on each event
  uint32_t since_, until_;
  MDB_txn* txn_ = nullptr;
  MDB_cursor* cur_ = nullptr;
  MDB_val key_{}, val_{};
  bool started_ = false;
};

// A bound of the filter as a created_at of the index (u32), clamped.
uint32_t clampTime(int64_t t) {
  // For example, -5 becomes 0 and 4294967296 becomes 4294967295.
  return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Result<std::unique_ptr<nostr::EventStream>> openOldestFirstScan(std::shared_ptr<Environment> env,
                                                                const nostr::Filter& filter) {
  if (filter.ids) return Status::error("ids are not supported by the export scan");
  nostr::Filter rest = filter;
  uint32_t since = filter.since ? clampTime(*filter.since) : 0;
  uint32_t until = filter.until ? clampTime(*filter.until) : std::numeric_limits<uint32_t>::max();
  // The walk itself keeps to the time bounds, so they are not checked again on each event.
  rest.since.reset();
  rest.until.reset();
  // Bounds no stored created_at can meet walk nothing (the first key is past until).
  if ((filter.until && *filter.until < 0) ||
      (filter.since && *filter.since > std::numeric_limits<uint32_t>::max())) {
    // Clamping alone would turn an until of -5 into 0 and let events at time 0 through. With since
    // 1 and until 0, the first key found is already past until.
    since = 1;
    until = 0;
  }
  MDB_txn* txn = nullptr;
  // Begun directly rather than with beginRead, as finish aborts it instead of giving it back to
  // the pool.
  if (int rc = mdb_txn_begin(env->env(), nullptr, MDB_RDONLY, &txn))
    return Status::error(fmt::format("failed to begin read transaction: {}", mdb_strerror(rc)));
  return std::unique_ptr<nostr::EventStream>(
      std::make_unique<OldestFirstScan>(std::move(env), std::move(rest), since, until, txn));
}

}  // namespace tiervale::notehold::lmdb
