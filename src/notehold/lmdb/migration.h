// The database version record and the version step of opening a store.
//
// Changing this changes stored data: settings["v"] is 4 bytes, the version as u16
// big-endian in bytes 0-1, bytes 2-3 reserved (written 0, never read).
#pragma once

#include <cstdint>

#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

inline constexpr uint16_t kCurrentVersion = 5;

// In one write transaction: a database at version 5 or above is left as it is; one at
// version 4 gets the expiration index of its stored events (version 5 added it) and
// version 5; an older one without events gets version 5; an older one with entries in
// "id" is refused, since its events were stored under another layout. A record that does
// not decode is skipped by the expiration step (a query logs it when it meets it).
Status runMigrations(const Environment& env);

// The version record's version; 0 when there is none.
Result<uint16_t> readVersion(MDB_txn* txn, const Layout& layout);

// Writes the version record in txn.
Status bumpVersion(MDB_txn* txn, const Layout& layout, uint16_t version);

}  // namespace tiervale::notehold::lmdb
