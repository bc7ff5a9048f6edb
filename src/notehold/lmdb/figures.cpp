#include "notehold/lmdb/figures.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "notehold/binary/big_endian.h"
#include "notehold/lmdb/bans.h"
#include "notehold/lmdb/blobs.h"
#include "notehold/lmdb/migration.h"

namespace tiervale::notehold::lmdb {

namespace {

// Events per kind from the kind index: one key per (kind, created_at), its serials counted.
Status countKinds(MDB_txn* txn, const Layout& layout, std::map<uint16_t, uint64_t>& kinds) {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, layout.indexKind, &cur)) return lmdbError("mdb_cursor_open", rc);
  MDB_val key, val;
  int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST);
  // MDB_NEXT_NODUP goes to the next key and skips the serials under this one, so a key with 500
  // serials costs one step.
  for (; rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT_NODUP)) {
    if (key.mv_size < 2) continue;
    size_t n = 0;
    if (int c = mdb_cursor_count(cur, &n)) {
      // Kept in rc so that the cursor is closed before the error is returned.
      rc = c;
      break;
    }
    kinds[binary::getU16(static_cast<const uint8_t*>(key.mv_data))] += n;
  }
  mdb_cursor_close(cur);
  // MDB_NOTFOUND is the normal end of the walk, and also what an empty index gives.
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_cursor_get", rc);
  return {};
}

}  // namespace

Result<StoreFigures> readFigures(const Environment& env, const std::string& path) {
  StoreFigures f;
  std::map<uint16_t, uint64_t> kinds;
  Status s = withTxn(env.env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    MDB_stat raw;
    if (int rc = mdb_stat(txn, env.layout().rawNotehold, &raw)) return lmdbError("mdb_stat", rc);
    f.events = raw.ms_entries;
    Result<uint16_t> version = readVersion(txn, env.layout());
    if (!version.ok()) return version.status();
    f.version = *version;
    Result<uint64_t> bans = countBans(txn, env.layout());
    if (!bans.ok()) return bans.status();
    f.bans = *bans;
    Result<BlobTotals> blobs = readBlobTotals(txn, env.layout());
    if (!blobs.ok()) return blobs.status();
    f.blobs = blobs->blobs;
    f.blobBytes = blobs->bytes;
    return countKinds(txn, env.layout(), kinds);
  });
  if (!s.ok()) return s;
  Result<uint32_t> last = readLastSerial(env);
  if (!last.ok()) return last.status();
  f.highestSerial = *last;

  f.kinds.assign(kinds.begin(), kinds.end());
  std::stable_sort(f.kinds.begin(), f.kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  MDB_envinfo info;
  MDB_stat envStat;
  if (int rc = mdb_env_info(env.env(), &info)) return lmdbError("mdb_env_info", rc);
  if (int rc = mdb_env_stat(env.env(), &envStat)) return lmdbError("mdb_env_stat", rc);
  f.pageSize = envStat.ms_psize;
  f.pagesUsed = info.me_last_pgno + 1;
  struct stat st {};
  if (::stat((path + "/data.mdb").c_str(), &st) == 0) f.fileBytes = static_cast<uint64_t>(st.st_size);
  return f;
}

}  // namespace tiervale::notehold::lmdb
