// The LMDB environment and its named databases.
//
// Changing any of this changes stored data: the names, their order, their flags (the
// eight timestamped indexes hold sorted sets of 4-byte serials: MDB_DUPSORT|MDB_DUPFIXED)
// and the byte-wise key order.
//
//   settings    "v" -> version record          raw         serial -> stored record
//   created_at  index -> serials               id          index -> one serial
//   kind, pubkey, pubkeyKind, tag, tag32, tagaddr, expiration: index -> serials
//   bans        type id -> ban (lmdb/bans.h; absent from databases made before it)
//   blobs       media blobs' owners (lmdb/blobs.h; likewise)
//   rooms       room id -> the application's row (lmdb/room_rows.h; likewise)
//
// Environment: opened on a directory with MDB_NOTLS (read transactions are not bound to a
// thread, so a query stream may be read from any thread) and MDB_NOMETASYNC (whoever
// commits sees the meta page synced before calling the write durable: the Writer does), 13
// named databases, 1000 readers, the map size given (the backend's default: 256 GiB), files
// mode 0644.
//
// One writing process at a time: the writer continues the serials from a counter it keeps
// in memory, so a second process writing to the same database would hand out serials that
// are already taken and overwrite stored records. A writable open therefore holds an
// exclusive flock(2) on kWriterLockFile in the directory for as long as the environment
// is open; read-only opens (the operator's export, stats and backup) take no such lock.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::notehold::lmdb {

using util::Result;
using util::Status;

// Handles of the named databases; written once when the environment opens.
struct Layout {
  MDB_dbi settingsStore = 0;
  MDB_dbi rawNotehold = 0;
  MDB_dbi indexCreatedAt = 0;
  MDB_dbi indexId = 0;
  MDB_dbi indexKind = 0;
  MDB_dbi indexPubkey = 0;
  MDB_dbi indexPubkeyKind = 0;
  MDB_dbi indexTag = 0;
  MDB_dbi indexTag32 = 0;
  MDB_dbi indexTagAddr = 0;
  MDB_dbi bans = 0;
  bool hasBans = false;  // a read-only open of a database made before the table lacks it
  MDB_dbi blobs = 0;
  bool hasBlobs = false;  // likewise
  MDB_dbi rooms = 0;
  bool hasRooms = false;  // as hasBans
  // 0 in a read-only open of a database written before version 5, which has none; the
  // operator's tools do not read it.
  MDB_dbi indexExpiration = 0;
};

inline constexpr size_t kMaxDatabases = 14;
inline constexpr unsigned kMaxReaders = 1000;
inline constexpr const char* kWriterLockFile = "writer.lock";

enum class Access { ReadWrite, ReadOnly };

// "<call>: <LMDB's message>", the one way LMDB return codes become errors.
Status lmdbError(std::string_view call, int rc);

inline MDB_val toVal(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
inline std::string_view fromVal(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

// An open environment with its databases. Closed when the last owner lets go: the
// backend owns one reference and every open query stream another, so a stream that
// outlives Close still reads from a valid environment.
//
// Read transactions: beginRead hands out a read-only transaction, renewing one that
// endRead kept (a renewed transaction reuses its reader slot, without the reader table's
// lock or an allocation); at most kIdleReaders are kept, each holding a reader slot but no
// snapshot.
//
// Thread-safety: every member may be used from any thread.
class Environment {
 public:
  // ReadWrite: creates the directory (and missing parents, mode 0755), takes the writer
  // lock, opens the environment with a map of mapSize bytes and, in one write
  // transaction, creates or opens the databases. The lock held by another process is
  // the error "database <path> is in use by another process (a running relay or an
  // import)".
  // ReadOnly: opens an existing database (MDB_RDONLY, mapSize 0: the file's own) without
  // creating anything; "no database at <path>" when data.mdb is missing, "<path> is not a
  // tiervale database: ..." when one of the first ten databases is missing (the
  // expiration index may be, and a missing "bans" is no bans).
  static Result<std::shared_ptr<Environment>> open(const std::string& path, size_t mapSize,
                                                   Access access = Access::ReadWrite);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  MDB_env* env() const { return env_; }
  const Layout& layout() const { return layout_; }

  // A read-only transaction on the latest snapshot; give it back with endRead. Errors:
  // LMDB's code (e.g. MDB_READERS_FULL).
  int beginRead(MDB_txn** txn);
  // Ends a transaction from beginRead; its cursors must be closed already.
  void endRead(MDB_txn* txn);

 private:
  static constexpr size_t kIdleReaders = 64;

  Environment() = default;
  MDB_env* env_ = nullptr;
  Layout layout_;
  std::mutex idleMu_;
  std::vector<MDB_txn*> idle_;  // guarded by idleMu_: reset, ready to renew
  int lockFd_ = -1;  // the writer lock of a ReadWrite open
};

// Runs fn in a transaction that commits when fn succeeds and is aborted otherwise; the
// result is fn's error or the commit's. parent is for nested write transactions.
Status withTxn(MDB_env* env, unsigned flags, const std::function<Status(MDB_txn*)>& fn,
               MDB_txn* parent = nullptr);

// mkdir -p with mode 0755; an existing directory is fine, anything else at path is not.
Status makeDirectories(const std::string& path);

// Makes everything written to the environment's data file durable, its meta pages
// included (fdatasync). Unlike mdb_env_sync it may run while another thread commits: a
// write it also flushes is one LMDB's commit is about to sync anyway.
Status syncFile(const Environment& env);

// The highest serial in raw (0 when it is empty).
Result<uint32_t> readLastSerial(const Environment& env);

}  // namespace tiervale::notehold::lmdb
