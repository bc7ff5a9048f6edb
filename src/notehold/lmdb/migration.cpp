/*
 * Brings a store to the current version when it is opened for writing. runMigrations reads the
 * version record, does the step that version needs and writes the new record, all in one
 * transaction, so an error leaves the old state and the next run starts over. The expiration step
 * walks raw and derives its keys with getExpirationKey, the helper that also defines which events
 * have no such entry.
 */
#include "notehold/lmdb/migration.h"

#include <fmt/format.h>

#include <cstring>

#include "notehold/binary/big_endian.h"
#include "notehold/binary/record.h"
#include "notehold/lmdb/helpers.h"

namespace tiervale::notehold::lmdb {
namespace {

constexpr std::string_view kVersionKey = "v";

// Version 5: an expiration entry for every stored event that expires.
Status indexExpirations(MDB_txn* txn, const Layout& layout) {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, layout.rawNotehold, &cur))
    return Status::wrap("failed to open cursor in migration 5", lmdbError("mdb_cursor_open", rc));
  MDB_val key, val;
  nostr::Event event;
  int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST);
  // The loop ends with MDB_NOTFOUND after the last record; another code is a read error and undoes
  // the whole step.
  for (; rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
    if (!binary::Unmarshal(fromVal(val), event).ok()) continue;
    std::string expiration = getExpirationKey(event);
    if (expiration.empty()) continue;
    // The serial is copied: the put may move the pages key points into.
    std::string serial(fromVal(key));
    MDB_val k = toVal(expiration), v = toVal(serial);
    // With flags 0, a serial already stored under this key is not added twice.
    if (int put = mdb_put(txn, layout.indexExpiration, &k, &v, 0)) {
      mdb_cursor_close(cur);
      return Status::wrap("failed to index expirations in migration 5", lmdbError("mdb_put", put));
    }
  }
  mdb_cursor_close(cur);
  if (rc != MDB_NOTFOUND)
    return Status::wrap("failed to read events in migration 5", lmdbError("mdb_cursor_get", rc));
  return {};
}

}  // namespace

Result<uint16_t> readVersion(MDB_txn* txn, const Layout& layout) {
  MDB_val key = toVal(kVersionKey), val;
  int rc = mdb_get(txn, layout.settingsStore, &key, &val);
  // No record reads as version 0, which is how a newly created database looks.
  if (rc == MDB_NOTFOUND) return uint16_t{0};
  if (rc) return Status::wrap("failed to read database version", lmdbError("mdb_get", rc));
  // Two bytes are enough here, although bumpVersion writes four.
  if (val.mv_size < 2)
    return Status::error("failed to read database version: version record is too short");
  return binary::getU16(static_cast<const uint8_t*>(val.mv_data));
}

Status bumpVersion(MDB_txn* txn, const Layout& layout, uint16_t version) {
  // With MDB_RESERVE, LMDB makes room for 4 bytes and points val at it without filling it. The
  // bytes must be written before the next change in txn, and the last two are cleared because the
  // room may hold old data. Version 5 is stored as 00 05 00 00.
  MDB_val key = toVal(kVersionKey), val{4, nullptr};
  if (int rc = mdb_put(txn, layout.settingsStore, &key, &val, MDB_RESERVE)) return lmdbError("mdb_put", rc);
  auto* p = static_cast<uint8_t*>(val.mv_data);
  binary::putU16(p, version);
  std::memset(p + 2, 0, 2);
  return {};
}

Status runMigrations(const Environment& env) {
  const Layout& layout = env.layout();
  return withTxn(env.env(), 0, [&](MDB_txn* txn) -> Status {
    Result<uint16_t> version = readVersion(txn, layout);
    if (!version.ok()) return version.status();
    if (*version >= kCurrentVersion) return {};
    if (*version == 4) {
      if (Status s = indexExpirations(txn, layout); !s.ok()) return s;
      // Written after the index, in the same transaction: a store marked with the new version has
      // its expiration entries.
      return bumpVersion(txn, layout, kCurrentVersion);
    }
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, layout.indexId, &cur))
      return Status::wrap("failed to open cursor in migration 4", lmdbError("mdb_cursor_open", rc));
    MDB_val key, val;
    // One entry is enough to tell, so the index is not counted. A new database has none and goes
    // straight to the current version.
    bool hasEvents = mdb_cursor_get(cur, &key, &val, MDB_FIRST) == 0;
    mdb_cursor_close(cur);
    if (hasEvents)
      return Status::error(fmt::format(
          "your database is at version {}, but in order to migrate up to version 4 you must "
          "manually export all the events and then import again: run an old version of this "
          "software, export the data, then delete the database files, run the new version, "
          "import the data back in.",
          *version));
    return bumpVersion(txn, layout, kCurrentVersion);
  });
}

}  // namespace tiervale::notehold::lmdb
