/*
 * Answers questions about a stored database: totals, bans, an oldest-first stream of events and a
 * compacted copy. Open makes the read-only environment that the other calls then work through.
 * Figures and ListBans read inside a transaction run by lmdb::withTxn and carry the results out in
 * plain values, with failures turned into a Status.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "notehold/binary/big_endian.h"
#include "notehold/lmdb/bans.h"
#include "notehold/lmdb/lib.h"
#include "notehold/lmdb/migration.h"
#include "notehold/lmdb/oldest_first_scan.h"
#include "notehold/lmdb_reader.h"

namespace tiervale::notehold {

using util::Result;
using util::Status;

struct LMDBReader::Impl {
  std::string path;
  std::shared_ptr<lmdb::Environment> env;
};

LMDBReader::LMDBReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
LMDBReader::~LMDBReader() = default;

util::Result<std::unique_ptr<LMDBReader>> LMDBReader::Open(const std::string& path) {
  auto env = lmdb::Environment::open(path, 0, lmdb::Access::ReadOnly);
  if (!env.ok()) return env.status();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->env = std::move(env).value();
  return std::unique_ptr<LMDBReader>(new LMDBReader(std::move(impl)));
}

util::Result<std::unique_ptr<nostr::EventStream>> LMDBReader::ScanOldestFirst(
    const nostr::Filter& filter) {
  return lmdb::openOldestFirstScan(impl_->env, filter);
}

namespace {

// Events per kind from the kind index: one key per (kind, created_at), its serials counted.
Status countKinds(MDB_txn* txn, const lmdb::Layout& layout, std::map<uint16_t, uint64_t>& kinds) {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, layout.indexKind, &cur)) return lmdb::lmdbError("mdb_cursor_open", rc);
  MDB_val key, val;
  int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST);
  // MDB_NEXT_NODUP goes to the next key, passing the other serials under this one, which
  // mdb_cursor_count has counted. Three kind 1 events at time 100 and two at 101 make two keys,
  // adding 3 and 2 to give 5.
  for (; rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT_NODUP)) {
    if (key.mv_size < 2) continue;
    size_t n = 0;
    if (int c = mdb_cursor_count(cur, &n)) {
      rc = c;
      break;
    }
    kinds[binary::getU16(static_cast<const uint8_t*>(key.mv_data))] += n;
  }
  mdb_cursor_close(cur);
  // Running off the end is the normal way out, also for an empty index, where MDB_FIRST finds
  // nothing.
  if (rc != MDB_NOTFOUND) return lmdb::lmdbError("mdb_cursor_get", rc);
  return {};
}

}  // namespace

util::Result<StoreFigures> LMDBReader::Figures() {
  const lmdb::Environment& env = *impl_->env;
  StoreFigures f;
  std::map<uint16_t, uint64_t> kinds;
  Status s = lmdb::withTxn(env.env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    MDB_stat raw;
    if (int rc = mdb_stat(txn, env.layout().rawNotehold, &raw)) return lmdb::lmdbError("mdb_stat", rc);
    f.events = raw.ms_entries;
    Result<uint16_t> version = lmdb::readVersion(txn, env.layout());
    if (!version.ok()) return version.status();
    f.version = *version;
    Result<uint64_t> bans = lmdb::countBans(txn, env.layout());
    if (!bans.ok()) return bans.status();
    f.bans = *bans;
    return countKinds(txn, env.layout(), kinds);
  });
  if (!s.ok()) return s;
  // Read through the environment, not the transaction above, so it is not tied to that snapshot.
  Result<uint32_t> last = lmdb::readLastSerial(env);
  if (!last.ok()) return last.status();
  f.highestSerial = *last;

  f.kinds.assign(kinds.begin(), kinds.end());
  // The map gives kinds in ascending order and the stable sort keeps that among equal counts: 1:5,
  // 3:9, 7:5 becomes 3, 1, 7.
  std::stable_sort(f.kinds.begin(), f.kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  MDB_envinfo info;
  MDB_stat envStat;
  if (int rc = mdb_env_info(env.env(), &info)) return lmdb::lmdbError("mdb_env_info", rc);
  if (int rc = mdb_env_stat(env.env(), &envStat)) return lmdb::lmdbError("mdb_env_stat", rc);
  f.pageSize = envStat.ms_psize;
  // Page numbers start at 0, so a last page of 9 means 10 pages.
  f.pagesUsed = info.me_last_pgno + 1;
  struct stat st {};
  // A failing stat is no error; the other figures are still returned.
  if (::stat((impl_->path + "/data.mdb").c_str(), &st) == 0) f.fileBytes = static_cast<uint64_t>(st.st_size);
  return f;
}

util::Result<std::vector<Ban>> LMDBReader::ListBans(BanType type) {
  std::vector<Ban> bans;
  Status s = lmdb::withTxn(impl_->env->env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    auto read = lmdb::readBans(txn, impl_->env->layout(), type);
    if (!read.ok()) return read.status();
    bans = std::move(read).value();
    return {};
  });
  if (!s.ok()) return s;
  return bans;
}

util::Status LMDBReader::CopyCompacted(const std::string& dir) {
  if (Status s = lmdb::makeDirectories(dir); !s.ok()) return s;
  struct stat st {};
  if (::stat((dir + "/data.mdb").c_str(), &st) == 0)
    return Status::error(fmt::format("{} already holds a database", dir));
  // LMDB copies into an existing directory, hence the creation above. MDB_CP_COMPACT leaves out
  // free pages and renumbers the rest.
  if (int rc = mdb_env_copy2(impl_->env->env(), dir.c_str(), MDB_CP_COMPACT))
    return lmdb::lmdbError("mdb_env_copy2", rc);
  return {};
}

}  // namespace tiervale::notehold
