#include "notehold/lmdb/lib.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "notehold/binary/big_endian.h"

namespace tiervale::notehold::lmdb {
namespace {

// mkdir -p with mode 0755; an existing directory is fine.
Status makeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Status::error(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::error(fmt::format("mkdir {}: not a directory", path));
  return {};
}

Status openDatabases(MDB_txn* txn, Layout& layout) {
  constexpr unsigned kIndex = MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED;
  // The order in which they are opened is that of the layout table.
  const struct {
    const char* name;
    unsigned flags;
    MDB_dbi* handle;
  } dbs[] = {
      {"settings", MDB_CREATE, &layout.settingsStore},
      {"raw", MDB_CREATE, &layout.rawNotehold},
      {"created_at", kIndex, &layout.indexCreatedAt},
      {"id", MDB_CREATE, &layout.indexId},
      {"kind", kIndex, &layout.indexKind},
      {"pubkey", kIndex, &layout.indexPubkey},
      {"pubkeyKind", kIndex, &layout.indexPubkeyKind},
      {"tag", kIndex, &layout.indexTag},
      {"tag32", kIndex, &layout.indexTag32},
      {"tagaddr", kIndex, &layout.indexTagAddr},
  };
  for (const auto& db : dbs)
    if (int rc = mdb_dbi_open(txn, db.name, db.flags, db.handle)) return lmdbError("mdb_dbi_open", rc);
  return {};
}

}  // namespace

Status lmdbError(std::string_view call, int rc) {
  return Status::error(fmt::format("{}: {}", call, mdb_strerror(rc)));
}

Result<std::shared_ptr<Environment>> Environment::open(const std::string& path, size_t mapSize) {
  if (path.empty()) return Status::error("database path is empty");
  std::shared_ptr<Environment> e(new Environment());
  if (int rc = mdb_env_create(&e->env_)) {
    e->env_ = nullptr;
    return lmdbError("mdb_env_create", rc);
  }
  if (int rc = mdb_env_set_maxdbs(e->env_, kMaxDatabases)) return lmdbError("mdb_env_set_maxdbs", rc);
  if (int rc = mdb_env_set_maxreaders(e->env_, kMaxReaders))
    return lmdbError("mdb_env_set_maxreaders", rc);
  if (int rc = mdb_env_set_mapsize(e->env_, mapSize)) return lmdbError("mdb_env_set_mapsize", rc);
  if (Status s = makeDirectories(path); !s.ok()) return s;
  // MDB_NOMETASYNC: a commit syncs its data but not its meta page; the writer sees that a
  // sync follows before it reports the commit (writer.h), one sync per batch instead of two.
  if (int rc = mdb_env_open(e->env_, path.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0644))
    return lmdbError("mdb_env_open", rc);
  Status s = withTxn(e->env_, 0, [&](MDB_txn* txn) { return openDatabases(txn, e->layout_); });
  if (!s.ok()) return s;
  return e;
}

Environment::~Environment() {
  for (MDB_txn* txn : idle_) mdb_txn_abort(txn);
  if (env_) mdb_env_close(env_);
}

int Environment::beginRead(MDB_txn** txn) {
  MDB_txn* kept = nullptr;
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      kept = idle_.back();
      idle_.pop_back();
    }
  }
  if (kept) {
    if (mdb_txn_renew(kept) == 0) {
      *txn = kept;
      return 0;
    }
    mdb_txn_abort(kept);
  }
  return mdb_txn_begin(env_, nullptr, MDB_RDONLY, txn);
}

void Environment::endRead(MDB_txn* txn) {
  mdb_txn_reset(txn);
  {
    std::lock_guard lock(idleMu_);
    if (idle_.size() < kIdleReaders) {
      idle_.push_back(txn);
      return;
    }
  }
  mdb_txn_abort(txn);
}

Status withTxn(MDB_env* env, unsigned flags, const std::function<Status(MDB_txn*)>& fn,
               MDB_txn* parent) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, parent, flags, &txn)) return lmdbError("mdb_txn_begin", rc);
  Status s = fn(txn);
  if (!s.ok()) {
    mdb_txn_abort(txn);
    return s;
  }
  if (int rc = mdb_txn_commit(txn)) return lmdbError("mdb_txn_commit", rc);
  return {};
}

Result<uint32_t> readLastSerial(const Environment& e) {
  uint32_t last = 0;
  Status s = withTxn(e.env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, e.layout().rawNotehold, &cur)) return lmdbError("mdb_cursor_open", rc);
    MDB_val key, val;
    int rc = mdb_cursor_get(cur, &key, &val, MDB_LAST);
    mdb_cursor_close(cur);
    if (rc == MDB_NOTFOUND) return {};
    if (rc) return lmdbError("mdb_cursor_get", rc);
    if (key.mv_size < 4) return Status::error("raw: last key is shorter than a serial");
    last = binary::getU32(static_cast<const uint8_t*>(key.mv_data));
    return {};
  });
  if (!s.ok()) return s;
  return last;
}

}  // namespace tiervale::notehold::lmdb
