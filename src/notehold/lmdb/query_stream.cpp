#include "notehold/lmdb/query_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "nostr/expiration.h"
#include "notehold/binary/big_endian.h"
#include "notehold/binary/record.h"
#include "util/hex.h"
#include "util/logger.h"

namespace tiervale::notehold::lmdb {
namespace {

using nostr::Event;

void logLine(const std::string& line) { util::logDiagnostic("", line); }

class ScanCursor;

// A scan's next record, a view into the stream's transaction, with its created_at and
// serial. Only the record at the top of the merge is decoded, into the caller's event, so
// what the scans hold pending stays small however many scans a filter makes.
struct Pending {
  uint32_t createdAt = 0;
  uint32_t serial = 0;
  std::string_view record;
  ScanCursor* scan = nullptr;
};

// One index scan over its cursor: walks backwards, one record at a time, in created_at
// order (keys longer than prefix + timestamp belong to longer values and are skipped).
class ScanCursor {
 public:
  ScanCursor(const Scan& scan, const Plan& plan, const Layout& layout, MDB_txn* txn,
             const util::Context& ctx)
      : scan_(scan), plan_(plan), layout_(layout), txn_(txn), ctx_(ctx) {}
  ~ScanCursor() {
    if (cur_) mdb_cursor_close(cur_);
  }
  ScanCursor(const ScanCursor&) = delete;
  ScanCursor& operator=(const ScanCursor&) = delete;

  // Fills the scan's next record into found, or returns false once the scan has ended.
  bool next(Pending& found) {
    if (ended_) return false;
    const size_t exact = scan_.prefix.size() + (scan_.skipTimestamp ? 0 : 4);
    int rc = started_ ? step(MDB_PREV) : position();
    started_ = true;
    for (; rc == 0; rc = step(MDB_PREV)) {
      if (ctx_.done()) break;
      std::string_view key = fromVal(key_);
      if (!key.starts_with(scan_.prefix)) break;
      // A longer key belongs to a longer value; every key of this scan that sorts between
      // it and the keys of this scan below it shares its first bytes: one seek passes them.
      while (rc == 0 && key.size() > exact && key.starts_with(scan_.prefix)) {
        rc = seekAtOrBelow(std::string(key.substr(0, exact)));
        key = fromVal(key_);
      }
      if (rc != 0 || !key.starts_with(scan_.prefix)) break;
      if (key.size() != exact) continue;
      if (!scan_.skipTimestamp) {
        uint32_t ts = binary::getU32(reinterpret_cast<const uint8_t*>(key.data() + key.size() - 4));
        if (ts < plan_.since) break;
      }
      std::string_view record;
      if (!read(key, record)) break;
      // A record too short to hold its created_at cannot decode: it ends the scan here.
      if (Event scratch; record.size() < binary::kHeaderSize + 2 && !decode(record, scratch)) break;
      found.createdAt = binary::getU32(reinterpret_cast<const uint8_t*>(record.data()) + 128);
      found.serial = val_.mv_size == 4 ? binary::getU32(static_cast<const uint8_t*>(val_.mv_data)) : 0;
      found.record = record;
      return true;
    }
    if (rc != 0 && rc != MDB_NOTFOUND)
      logLine(fmt::format("lmdb: failed to walk index (prefix {}): {}", util::hexEncode(scan_.prefix),
                          mdb_strerror(rc)));
    end();
    return false;
  }

  // Decodes a record of this scan into out; a record that does not decode is logged.
  bool decode(std::string_view record, Event& out) const {
    if (util::Status s = binary::Unmarshal(record, out); !s.ok()) {
      logLine(fmt::format("lmdb: value read error (id {}): {}\n",
                          util::hexEncode(record.substr(0, 32)), s.message()));
      return false;
    }
    return true;
  }

  void end() {
    ended_ = true;
    if (cur_) mdb_cursor_close(cur_);
    cur_ = nullptr;
  }

 private:
  int position() {
    if (int rc = mdb_cursor_open(txn_, scan_.dbi, &cur_)) {
      cur_ = nullptr;
      return rc;
    }
    return seekAtOrBelow(scan_.startingPoint);
  }

  // At target's last value when that key is stored (the newest saved under it), else
  // just below it: the first key above it, then one step back; the last entry when no
  // key is that high.
  int seekAtOrBelow(const std::string& target) {
    key_ = toVal(target);
    int rc = mdb_cursor_get(cur_, &key_, &val_, MDB_SET_RANGE);
    if (rc == 0 && fromVal(key_) == target) return step(MDB_LAST_DUP);
    if (rc == 0) return step(MDB_PREV);
    if (rc == MDB_NOTFOUND) return step(MDB_LAST);
    return rc;
  }

  int step(MDB_cursor_op op) { return mdb_cursor_get(cur_, &key_, &val_, op); }

  bool read(std::string_view key, std::string_view& record) {
    MDB_val serial = val_, value;
    if (int rc = mdb_get(txn_, layout_.rawNotehold, &serial, &value)) {
      logLine(fmt::format("lmdb: failed to get {} based on prefix {}, index key {} from raw event "
                          "store: {}\n",
                          util::hexEncode(fromVal(val_)), util::hexEncode(scan_.prefix),
                          util::hexEncode(key), lmdbError("mdb_get", rc).message()));
      return false;
    }
    record = fromVal(value);
    return true;
  }

  const Scan& scan_;
  const Plan& plan_;
  const Layout& layout_;
  MDB_txn* txn_;
  const util::Context& ctx_;
  MDB_cursor* cur_ = nullptr;
  MDB_val key_{}, val_{};
  bool started_ = false;
  bool ended_ = false;
};

class QueryStream final : public nostr::EventStream {
 public:
  QueryStream(std::shared_ptr<Environment> env, Plan plan, size_t limit, util::Context ctx,
              MDB_txn* txn)
      : env_(std::move(env)), plan_(std::move(plan)), limit_(limit), ctx_(std::move(ctx)), txn_(txn) {}

  ~QueryStream() override {
    scans_.clear();  // cursors before their transaction
    if (txn_) env_->endRead(txn_);
  }

  bool next(Event& out) override {
    if (!started_) start();
    for (;;) {
      if (delivered_ >= limit_ || ctx_.done()) return finish();
      if (advanceTop_) advanceTop();
      if (heap_.empty()) return finish();
      Pending& top = heap_.front();
      advanceTop_ = true;
      // The merge runs in created_at order, so an event met by several scans comes up
      // again before any older one: the serials delivered at the current created_at
      // are all that must be remembered.
      if (top.createdAt != deliveredAt_) {
        deliveredAt_ = top.createdAt;
        deliveredSerials_.clear();
      }
      if (std::find(deliveredSerials_.begin(), deliveredSerials_.end(), top.serial) !=
          deliveredSerials_.end())
        continue;
      if (!top.scan->decode(top.record, out)) {
        top.scan->end();  // a record that does not decode ends its scan
        continue;
      }
      if (!nostr::matches(plan_.filter, out) || nostr::expiredNow(out)) continue;
      deliveredSerials_.push_back(top.serial);
      break;
    }
    delivered_++;
    return true;
  }

 private:
  void start() {
    started_ = true;
    scans_.reserve(plan_.queries.size());
    for (const Scan& s : plan_.queries)
      scans_.push_back(std::make_unique<ScanCursor>(s, plan_, env_->layout(), txn_, ctx_));
    heap_.reserve(scans_.size());
    for (auto& s : scans_) {
      Pending p{0, 0, {}, s.get()};
      if (s->next(p)) heap_.push_back(p);
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);
  }

  // The top's scan gives its next event in the top's place, or leaves the heap.
  void advanceTop() {
    advanceTop_ = false;
    if (heap_.front().scan->next(heap_.front())) {
      siftDown(0);
      return;
    }
    std::swap(heap_.front(), heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) siftDown(0);
  }

  void siftDown(size_t i) {
    for (;;) {
      size_t newest = i, l = 2 * i + 1, r = l + 1;
      if (l < heap_.size() && newer(l, newest)) newest = l;
      if (r < heap_.size() && newer(r, newest)) newest = r;
      if (newest == i) return;
      std::swap(heap_[i], heap_[newest]);
      i = newest;
    }
  }

  bool newer(size_t a, size_t b) const { return heap_[a].createdAt > heap_[b].createdAt; }

  // Releases the transaction at the end rather than when the stream is destroyed.
  bool finish() {
    heap_.clear();
    scans_.clear();
    if (txn_) env_->endRead(txn_);
    txn_ = nullptr;
    return false;
  }

  std::shared_ptr<Environment> env_;  // keeps the environment open while the stream lives
  Plan plan_;
  size_t limit_;
  util::Context ctx_;
  MDB_txn* txn_ = nullptr;
  std::vector<std::unique_ptr<ScanCursor>> scans_;
  std::vector<Pending> heap_;  // records are views into txn_
  uint32_t deliveredAt_ = 0;   // created_at of the events delivered last
  std::vector<uint32_t> deliveredSerials_;  // the serials delivered at deliveredAt_
  size_t delivered_ = 0;
  bool started_ = false;
  bool advanceTop_ = false;
};

}  // namespace

util::Result<std::unique_ptr<nostr::EventStream>> openQueryStream(std::shared_ptr<Environment> env,
                                                                  Plan plan, size_t limit,
                                                                  util::Context ctx) {
  MDB_txn* txn = nullptr;
  if (int rc = env->beginRead(&txn))
    return util::Status::error(fmt::format("failed to begin read transaction: {}", mdb_strerror(rc)));
  return std::unique_ptr<nostr::EventStream>(
      std::make_unique<QueryStream>(std::move(env), std::move(plan), limit, std::move(ctx), txn));
}

}  // namespace tiervale::notehold::lmdb

