// The table "blobs" (notehold/blobs.h). Changing this changes stored data:
//
//   key 'b' sha[32]            value  offset 0 size u64, 8 created u32, 12 extension
//                                     length u8, 13 extension bytes, then type bytes
//   key 'o' sha[32] owner[32]  value  uploaded u32
//   key 'p' owner[32] sha[32]  value  uploaded u32   (the same, for an owner's list)
//   key 's'                    value  blobs u64, bytes u64 (the totals of the 'b' entries)
//
// Databases made before the table lack it until a writable open creates it; read-only
// opens then see no blobs (Layout::hasBlobs false).
//
// Thread-safety: pure functions over the transaction given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notehold/blobs.h"
#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

struct WriteRequest;

// Checks and prepares a request's ownership: "invalid blob: ..." for bad hex or a long type.
Status checkBlobOwnership(const BlobOwnership& o);

// Adding an ownership: admit writes nothing and fails with ErrMediaFull or ErrBlobQuota
// (an ownership already there is admitted, and its write changes nothing); write puts it.
Status admitBlobOwnerAdd(MDB_txn* txn, const Layout& layout, const WriteRequest& r);
Status writeBlobOwnerAdd(MDB_txn* txn, const Layout& layout, const WriteRequest& r);
// Removing one: admit fails with ErrNoSuchBlob; write removes it, and the blob's entry
// with its last owner.
Status admitBlobOwnerRemoval(MDB_txn* txn, const Layout& layout, const WriteRequest& r);
Status writeBlobOwnerRemoval(MDB_txn* txn, const Layout& layout, const WriteRequest& r);

Result<std::optional<BlobRecord>> readBlob(MDB_txn* txn, const Layout& layout, std::string_view sha256);
// The owner's blobs uploaded in [since, until], newest upload first.
Result<std::vector<BlobOwnership>> readOwnerBlobs(MDB_txn* txn, const Layout& layout,
                                                  std::string_view owner, int64_t since, int64_t until);
Result<BlobTotals> readBlobTotals(MDB_txn* txn, const Layout& layout);

}  // namespace tiervale::notehold::lmdb
