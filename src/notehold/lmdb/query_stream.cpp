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

// One LMDB cursor per index database, shared by the scans over it. The scan that moved it
// last is its owner; another scan first seeks back to its own place, so a filter of
// thousands of values holds a few cursors, not thousands.
struct SharedCursor {
  MDB_dbi dbi = 0;
  MDB_cursor* cur = nullptr;
  bool dupsort = false;
  const ScanCursor* owner = nullptr;
};

// One index scan: walks backwards, one record at a time, in created_at order (keys longer
// than prefix + timestamp belong to longer values and are skipped). Between steps it
// keeps only its place: the timestamp and serial of the entry it stands on.
class ScanCursor {
 public:
  ScanCursor(const Scan& scan, const Plan& plan, const Layout& layout, MDB_txn* txn,
             SharedCursor& shared, const util::Context& ctx)
      : scan_(scan), plan_(plan), layout_(layout), txn_(txn), shared_(shared), ctx_(ctx) {}

  // Fills the scan's next record into found, or returns false once the scan has ended.
  bool next(Pending& found) {
    if (ended_) return false;
    const size_t exact = scan_.prefix.size() + (scan_.skipTimestamp ? 0 : 4);
    int rc = started_ ? stepBack() : seekAtOrBelow(scan_.startingPoint);
    started_ = true;
    shared_.owner = this;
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
      uint32_t ts = 0;
      if (!scan_.skipTimestamp) {
        ts = binary::getU32(reinterpret_cast<const uint8_t*>(key.data() + key.size() - 4));
        if (ts < plan_.since) break;
      }
      std::string_view record;
      if (!read(key, record)) break;
      // A record too short to hold its created_at cannot decode: it ends the scan here.
      if (Event scratch; record.size() < binary::kHeaderSize + 2 && !decode(record, scratch)) break;
      keyTime_ = ts;
      val_ = valView_.mv_size == 4 ? binary::getU32(static_cast<const uint8_t*>(valView_.mv_data)) : 0;
      found.createdAt = binary::getU32(reinterpret_cast<const uint8_t*>(record.data()) + 128);
      found.serial = val_;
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
    if (shared_.owner == this) shared_.owner = nullptr;
  }

 private:
  // One entry back from this scan's place; when another scan moved the cursor, the place
  // is found again first (the transaction's snapshot still holds the entry).
  int stepBack() {
    if (shared_.owner != this) {
      std::string key = scan_.prefix;
      if (!scan_.skipTimestamp) {
        uint8_t t[4];
        binary::putU32(t, keyTime_);
        key.append(reinterpret_cast<const char*>(t), 4);
      }
      key_ = toVal(key);
      uint8_t serial[4];
      binary::putU32(serial, val_);
      MDB_val value{sizeof serial, serial};
      int rc = mdb_cursor_get(shared_.cur, &key_, &value, shared_.dupsort ? MDB_GET_BOTH : MDB_SET);
      if (rc != 0) return rc;
    }
    return step(MDB_PREV);
  }

  // At target's last value when that key is stored (the newest saved under it), else
  // just below it: the first key above it, then one step back; the last entry when no
  // key is that high.
  int seekAtOrBelow(const std::string& target) {
    key_ = toVal(target);
    int rc = mdb_cursor_get(shared_.cur, &key_, &valView_, MDB_SET_RANGE);
    if (rc == 0 && fromVal(key_) == target) return shared_.dupsort ? step(MDB_LAST_DUP) : 0;
    if (rc == 0) return step(MDB_PREV);
    if (rc == MDB_NOTFOUND) return step(MDB_LAST);
    return rc;
  }

  int step(MDB_cursor_op op) { return mdb_cursor_get(shared_.cur, &key_, &valView_, op); }

  bool read(std::string_view key, std::string_view& record) {
    MDB_val serial = valView_, value;
    if (int rc = mdb_get(txn_, layout_.rawNotehold, &serial, &value)) {
      logLine(fmt::format("lmdb: failed to get {} based on prefix {}, index key {} from raw event "
                          "store: {}\n",
                          util::hexEncode(fromVal(valView_)), util::hexEncode(scan_.prefix),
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
  SharedCursor& shared_;
  const util::Context& ctx_;
  MDB_val key_{}, valView_{};  // the shared cursor's last answer, valid while it owns it
  uint32_t keyTime_ = 0;       // this scan's place: its key's timestamp ...
  uint32_t val_ = 0;           // ... and the entry's serial
  bool started_ = false;
  bool ended_ = false;
};

class QueryStream final : public nostr::EventStream {
 public:
  QueryStream(std::shared_ptr<Environment> env, Plan plan, size_t limit, util::Context ctx,
              MDB_txn* txn)
      : env_(std::move(env)), plan_(std::move(plan)), limit_(limit), ctx_(std::move(ctx)), txn_(txn) {}

  ~QueryStream() override { release(); }

  bool next(Event& out) override {
    return advance([&](const Pending& top) {
      if (!top.scan->decode(top.record, out)) return Take::EndScan;
      return nostr::matches(plan_.filter, out) && !nostr::expiredNow(out) ? Take::Deliver : Take::Skip;
    });
  }

  // Reconciliation reads every event of a set: for a filter that needs no more than the
  // record's fixed fields (no ids, authors or tag conditions), the item is read from them
  // and the expiration tag, and the event is never decoded.
  bool nextItem(nostr::negentropy::Item& out) override {
    const nostr::Filter& f = plan_.filter;
    if (f.ids || f.authors || !f.tags.empty()) return nostr::EventStream::nextItem(out);
    int64_t kind;
    return headerItem(out, kind);
  }

  bool nextItemOfKind(nostr::negentropy::Item& out, int64_t& kind) override {
    const nostr::Filter& f = plan_.filter;
    if (f.ids || f.authors || !f.tags.empty()) return nostr::EventStream::nextItemOfKind(out, kind);
    return headerItem(out, kind);
  }

 private:
  enum class Take { Deliver, Skip, EndScan };

  // The next item read from the record's fixed fields, and its kind.
  bool headerItem(nostr::negentropy::Item& out, int64_t& kind) {
    const nostr::Filter& f = plan_.filter;
    return advance([&](const Pending& top) {
      std::optional<binary::RecordHeader> header = binary::ReadHeader(top.record);
      if (!header) return Take::EndScan;
      if (f.kinds && std::find(f.kinds->begin(), f.kinds->end(), header->kind) == f.kinds->end()) return Take::Skip;
      if ((f.since && header->createdAt < *f.since) || (f.until && header->createdAt > *f.until)) return Take::Skip;
      std::optional<int64_t> expiresAt;
      binary::FindTag(top.record, [&](std::string_view key, std::string_view value) {
        if (key != "expiration") return false;
        expiresAt = nostr::expirationFromText(value);
        return true;
      });
      if (nostr::expiredNow(expiresAt)) return Take::Skip;
      out.timestamp = header->createdAt;
      std::copy(header->id.begin(), header->id.end(), reinterpret_cast<char*>(out.id.data()));
      kind = header->kind;
      return Take::Deliver;
    });
  }

  // The merge of the scans, each event once, until take delivers one (true) or the
  // stream ends (false).
  template <typename TakeFn>
  bool advance(TakeFn take) {
    if (!started_ && !start()) return finish();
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
      Take taken = take(top);
      if (taken == Take::EndScan) {
        top.scan->end();  // a record that does not decode ends its scan
        continue;
      }
      if (taken == Take::Skip) continue;
      deliveredSerials_.push_back(top.serial);
      break;
    }
    delivered_++;
    return true;
  }

  // Opens one cursor per index database the plan scans and takes every scan's first
  // record. False when a cursor cannot be opened (logged; the stream is then empty).
  bool start() {
    started_ = true;
    for (const Scan& s : plan_.queries) {
      if (std::any_of(cursors_.begin(), cursors_.end(), [&](const SharedCursor& c) { return c.dbi == s.dbi; }))
        continue;
      SharedCursor c;
      c.dbi = s.dbi;
      unsigned flags = 0;
      int rc = mdb_dbi_flags(txn_, s.dbi, &flags);
      if (rc == 0) rc = mdb_cursor_open(txn_, s.dbi, &c.cur);
      if (rc != 0) {
        logLine(fmt::format("lmdb: failed to open cursor: {}", mdb_strerror(rc)));
        return false;
      }
      c.dupsort = (flags & MDB_DUPSORT) != 0;
      cursors_.push_back(c);
    }
    scans_.reserve(plan_.queries.size());
    for (const Scan& s : plan_.queries) {
      SharedCursor& shared = *std::find_if(cursors_.begin(), cursors_.end(),
                                           [&](const SharedCursor& c) { return c.dbi == s.dbi; });
      scans_.emplace_back(s, plan_, env_->layout(), txn_, shared, ctx_);
    }
    heap_.reserve(scans_.size());
    for (ScanCursor& s : scans_) {
      Pending p{0, 0, {}, &s};
      if (s.next(p)) heap_.push_back(p);
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);
    return true;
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

  // Cursors before their transaction; everything a large plan made is given back.
  void release() {
    std::vector<Pending>().swap(heap_);
    std::vector<ScanCursor>().swap(scans_);
    for (SharedCursor& c : cursors_) mdb_cursor_close(c.cur);
    cursors_.clear();
    if (txn_) env_->endRead(txn_);
    txn_ = nullptr;
  }

  // Releases the transaction at the end rather than when the stream is destroyed.
  bool finish() {
    release();
    return false;
  }

  std::shared_ptr<Environment> env_;  // keeps the environment open while the stream lives
  Plan plan_;
  size_t limit_;
  util::Context ctx_;
  MDB_txn* txn_ = nullptr;
  std::vector<SharedCursor> cursors_;  // one per index database; the scans point into it
  std::vector<ScanCursor> scans_;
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
