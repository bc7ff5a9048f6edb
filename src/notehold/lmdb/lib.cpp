#include "notehold/lmdb/lib.h"

#include <tuple>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "notehold/binary/big_endian.h"

namespace tiervale::notehold::lmdb {
namespace {

// The descriptor holding the exclusive lock; the lock ends when it is closed.
Result<int> takeWriterLock(const std::string& dir) {
  std::string path = dir + "/" + kWriterLockFile;
  // The file is created if missing and its content plays no part. O_CLOEXEC keeps a program
  // started with exec from inheriting the descriptor and holding the lock after this process is
  // gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Status::error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // LOCK_NB makes a held lock fail at once instead of waiting for the other process to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK)
    return Status::error(fmt::format(
        "database {} is in use by another process (a running relay or an import)", dir));
  return Status::error(fmt::format("flock {}: {}", path, std::strerror(err)));
}

Status openDatabases(MDB_txn* txn, Layout& layout, bool create) {
  const unsigned kTable = create ? MDB_CREATE : 0;
  const unsigned kIndex = kTable | MDB_DUPSORT | MDB_DUPFIXED;
  // The order in which they are opened is that of the layout table.
  const struct {
    const char* name;
    unsigned flags;
    MDB_dbi* handle;
  } dbs[] = {
      {"settings", kTable, &layout.settingsStore},
      {"raw", kTable, &layout.rawNotehold},
      {"created_at", kIndex, &layout.indexCreatedAt},
      {"id", kTable, &layout.indexId},
      {"kind", kIndex, &layout.indexKind},
      {"pubkey", kIndex, &layout.indexPubkey},
      {"pubkeyKind", kIndex, &layout.indexPubkeyKind},
      {"tag", kIndex, &layout.indexTag},
      {"tag32", kIndex, &layout.indexTag32},
      {"tagaddr", kIndex, &layout.indexTagAddr},
      {"expiration", kIndex, &layout.indexExpiration},
  };
  for (const auto& db : dbs) {
    int rc = mdb_dbi_open(txn, db.name, db.flags, db.handle);
    // Added in version 5: a read-only open of an older database goes on without it.
    if (rc == MDB_NOTFOUND && !create && db.handle == &layout.indexExpiration) {
      *db.handle = 0;
      continue;
    }
    if (rc) return lmdbError("mdb_dbi_open", rc);
  }
  // Added later, each a table a read-only open of an older database goes on without.
  const struct {
    const char* name;
    MDB_dbi* handle;
    bool* present;
  } later[] = {{"bans", &layout.bans, &layout.hasBans},
                 {"blobs", &layout.blobs, &layout.hasBlobs},
                 {"rooms", &layout.rooms, &layout.hasRooms}};
  for (const auto& db : later) {
    int rc = mdb_dbi_open(txn, db.name, kTable, db.handle);
    if (rc == MDB_NOTFOUND && !create) continue;
    if (rc) return lmdbError("mdb_dbi_open", rc);
    *db.present = true;
  }
  return {};
}

}  // namespace

Status makeDirectories(const std::string& path) {
  // Each prefix that ends before a slash is made in turn, then the whole path: "/a/b" tries "/a",
  // then "/a/b". Starting at 1 keeps a leading slash from giving an empty name.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Status::error(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
  }
  // mkdir reports EEXIST for a plain file too, so the loop alone does not prove that path is a
  // directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::error(fmt::format("mkdir {}: not a directory", path));
  return {};
}

Status lmdbError(std::string_view call, int rc) {
  return Status::error(fmt::format("{}: {}", call, mdb_strerror(rc)));
}

Result<std::shared_ptr<Environment>> Environment::open(const std::string& path, size_t mapSize,
                                                      Access access) {
  if (path.empty()) return Status::error("database path is empty");
  const bool writable = access == Access::ReadWrite;
  if (writable) {
    if (Status s = makeDirectories(path); !s.ok()) return s;
  } else if (struct stat st {}; ::stat((path + "/data.mdb").c_str(), &st) != 0) {
    // Checked up front so that a wrong path gets this plain message rather than an LMDB error.
    return Status::error(fmt::format("no database at {}", path));
  }
  // From here on an early return destroys e, and its destructor closes whatever was opened so far,
  // the lock included.
  std::shared_ptr<Environment> e(new Environment());
  if (writable) {
    // Taken before LMDB is opened, so a second writer is turned away before it touches the data.
    Result<int> fd = takeWriterLock(path);
    if (!fd.ok()) return fd.status();
    e->lockFd_ = *fd;
  }
  if (int rc = mdb_env_create(&e->env_)) {
    // Leaves the destructor nothing to close, as no environment was made.
    e->env_ = nullptr;
    return lmdbError("mdb_env_create", rc);
  }
  // LMDB takes this limit only before mdb_env_open. The twelve slots hold the eleven databases of
  // the table above and bans.
  if (int rc = mdb_env_set_maxdbs(e->env_, kMaxDatabases)) return lmdbError("mdb_env_set_maxdbs", rc);
  if (int rc = mdb_env_set_maxreaders(e->env_, kMaxReaders))
    return lmdbError("mdb_env_set_maxreaders", rc);
  if (int rc = mdb_env_set_mapsize(e->env_, mapSize)) return lmdbError("mdb_env_set_mapsize", rc);
  // MDB_NOMETASYNC: a commit syncs its data but not its meta page; the writer sees that a
  // sync follows before it reports the commit (writer.h), one sync per batch instead of two.
  unsigned flags = MDB_NOTLS | (writable ? MDB_NOMETASYNC : MDB_RDONLY);
  if (int rc = mdb_env_open(e->env_, path.c_str(), flags, 0644)) return lmdbError("mdb_env_open", rc);
  // The handles outlive this transaction because withTxn commits it; an abort would close them.
  // That is why the read-only open commits as well.
  Status s = withTxn(e->env_, writable ? 0 : MDB_RDONLY,
                     [&](MDB_txn* txn) { return openDatabases(txn, e->layout_, writable); });
  if (!s.ok() && !writable)
    return Status::wrap(fmt::format("{} is not a tiervale database", path), s);
  if (!s.ok()) return s;
  return e;
}

Environment::~Environment() {
  // Idle transactions must end before their environment closes. The lock goes last, so another
  // writer can't get in while this environment is still open.
  for (MDB_txn* txn : idle_) mdb_txn_abort(txn);
  if (env_) mdb_env_close(env_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

int Environment::beginRead(MDB_txn** txn) {
  MDB_txn* kept = nullptr;
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      // Taken out of the pool under the mutex, so no other thread can renew the same transaction;
      // the renewal itself runs unlocked.
      kept = idle_.back();
      idle_.pop_back();
    }
  }
  if (kept) {
    if (mdb_txn_renew(kept) == 0) {
      *txn = kept;
      return 0;
    }
    // A transaction that can't be renewed is freed with its reader slot, and a new one is begun
    // instead.
    mdb_txn_abort(kept);
  }
  return mdb_txn_begin(env_, nullptr, MDB_RDONLY, txn);
}

void Environment::endRead(MDB_txn* txn) {
  // Drops the snapshot before the transaction is kept; otherwise an idle reader would stop LMDB
  // from reusing pages freed since.
  mdb_txn_reset(txn);
  {
    std::lock_guard lock(idleMu_);
    if (idle_.size() < kIdleReaders) {
      idle_.push_back(txn);
      return;
    }
  }
  // The pool is full, so the transaction is freed, outside the mutex.
  mdb_txn_abort(txn);
}

Status withTxn(MDB_env* env, unsigned flags, const std::function<Status(MDB_txn*)>& fn,
               MDB_txn* parent) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, parent, flags, &txn)) return lmdbError("mdb_txn_begin", rc);
  // fn must neither commit nor abort txn, as one of the two follows here.
  Status s = fn(txn);
  if (!s.ok()) {
    mdb_txn_abort(txn);
    return s;
  }
  if (int rc = mdb_txn_commit(txn)) return lmdbError("mdb_txn_commit", rc);
  return {};
}

Status syncFile(const Environment& env) {
  mdb_filehandle_t fd;
  if (int rc = mdb_env_get_fd(env.env(), &fd)) return lmdbError("mdb_env_get_fd", rc);
  if (::fdatasync(fd) != 0) return Status::error(fmt::format("fdatasync: {}", std::strerror(errno)));
  return {};
}

Result<uint32_t> readLastSerial(const Environment& e) {
  uint32_t last = 0;
  Status s = withTxn(e.env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, e.layout().rawNotehold, &cur)) return lmdbError("mdb_cursor_open", rc);
    MDB_val key, val;
    // Serials are big-endian, so the last key is the highest: 256 (00 00 01 00) sorts after 255
    // (00 00 00 FF).
    int rc = mdb_cursor_get(cur, &key, &val, MDB_LAST);
    // Closed before the checks so that no return leaks it. key stays readable, since it points
    // into the map and the read transaction is still open.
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
