// The table "bans". Changing this changes stored data:
//
//   key    type(u8) value[32]              (BanType; the id or key as raw bytes)
//   value  offset 0   created_at u32
//                 4   by[32]               (zeros: the operator)
//                 36  subject[32]          (zeros: unknown)
//                 68  reason length u16
//                 70  reason bytes
//
// Databases made before the table existed lack it until a writable open creates it;
// read-only opens then see no bans (Layout::hasBans false).
//
// Thread-safety: pure functions over the transaction given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notehold/bans.h"
#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

// The key of a ban: "" when value is not 64 hex digits.
std::string banKey(BanType type, std::string_view value);
// The stored value of a ban; errors: "invalid ban: ..." for bad hex or a long reason.
Result<std::string> encodeBan(const Ban& ban);

// ErrBannedEvent when key (banKey) is in the table; ok otherwise (and for an empty key).
Status checkNotBanned(MDB_txn* txn, const Layout& layout, std::string_view key);

// Fails with ErrBanListFull when key is new and the table already holds maxBans entries
// (a put of a key already there replaces its value).
Status admitBanPut(MDB_txn* txn, const Layout& layout, std::string_view key, uint64_t maxBans);
// ErrNoSuchBan when key is not in the table.
Status admitBanRemoval(MDB_txn* txn, const Layout& layout, std::string_view key);

Result<std::optional<Ban>> readBan(MDB_txn* txn, const Layout& layout, BanType type,
                                   std::string_view value);
// Every ban of the type, in the order of their values.
Result<std::vector<Ban>> readBans(MDB_txn* txn, const Layout& layout, BanType type);
Result<uint64_t> countBans(MDB_txn* txn, const Layout& layout);

}  // namespace tiervale::notehold::lmdb
