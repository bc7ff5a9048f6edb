/*
 * Collects expired events by walking the expiration index in time order, and runs a given sweep
 * function periodically on a thread. The two halves share no state: the sweep function has to
 * connect them.
 */
#include "notehold/lmdb/expiry_sweep.h"

#include "nostr/expiration.h"
#include "notehold/binary/big_endian.h"
#include "notehold/binary/record.h"

namespace tiervale::notehold::lmdb {

Result<std::vector<nostr::Event>> expiredEvents(Environment& env, int64_t now, size_t most) {
  std::vector<nostr::Event> found;
  if (now < 0 || most == 0) return found;
  const Layout& layout = env.layout();
  MDB_txn* txn = nullptr;
  if (int rc = env.beginRead(&txn))
    return Status::wrap("failed to begin read transaction", lmdbError("mdb_txn_begin", rc));
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, layout.indexExpiration, &cur)) {
    env.endRead(txn);
    return lmdbError("mdb_cursor_open", rc);
  }
  // Index keys hold 32 bits, so a later time is capped; a plain cast would turn 5000000000 into
  // 705032704 and miss entries.
  const uint32_t until = now > 4294967295 ? 4294967295u : static_cast<uint32_t>(now);
  MDB_val key, serial;
  int rc = mdb_cursor_get(cur, &key, &serial, MDB_FIRST);
  for (; rc == 0 && found.size() < most; rc = mdb_cursor_get(cur, &key, &serial, MDB_NEXT)) {
    // Keys ascend, so the first one past until ends the walk.
    if (key.mv_size != 4 || binary::getU32(static_cast<const uint8_t*>(key.mv_data)) > until) {
      rc = MDB_NOTFOUND;
      break;
    }
    MDB_val record;
    nostr::Event event;
    // The event itself must say so: an entry an older build left behind may name a
    // serial that a later event has taken.
    if (mdb_get(txn, layout.rawNotehold, &serial, &record) != 0 ||
        !binary::Unmarshal(fromVal(record), event).ok() || !nostr::expiredAt(event, now))
      continue;
    // The event owns its data, so it stays valid after endRead. Entries passed over above do not
    // count towards most.
    found.push_back(std::move(event));
  }
  mdb_cursor_close(cur);
  env.endRead(txn);
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdbError("mdb_cursor_get", rc);
  return found;
}

ExpirySweeper::ExpirySweeper(std::chrono::milliseconds interval, std::function<void()> sweep)
    : interval_(interval), sweep_(std::move(sweep)) {}

ExpirySweeper::~ExpirySweeper() { stop(); }

void ExpirySweeper::start() { thread_ = std::thread([this] { run(); }); }

// Works without a prior start() and when repeated, thanks to the joinable test. The sweep function
// must not call it, as the thread would join itself.
void ExpirySweeper::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExpirySweeper::run() {
  std::unique_lock lock(mu_);
  // Waits a full interval before the first sweep. The lock is released while sweeping so that
  // stop() can set the flag, which the next wait tests before sleeping.
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    sweep_();
    lock.lock();
  }
}

}  // namespace tiervale::notehold::lmdb
