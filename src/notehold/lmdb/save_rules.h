// What a save looks at, and removes, in its own transaction besides the duplicate check:
// one stored version per replaceable slot (NIP-01) and deletion requests that last
// (NIP-09). Deciding inside the writer's transaction is what makes both hold however
// close together the writes come: no other write runs between the look and the write.
//
//   - Slot: a replaceable kind (0, 3, 10000-19999) is one slot per author and kind; an
//     addressable kind (30000-39999) with a "d" tag one per author, kind and first "d"
//     value (without a "d" tag it has none). Its stored versions are found under
//     pubkeyKind (whose keys hold 8 bytes of the key; the record decides). One that is
//     newer (a higher created_at, or the same and a lower id) refuses the save with
//     ErrReplaced; every older one is removed with the save.
//   - An event that a stored deletion request (kind 5) of its own author names in an "e"
//     tag is refused with ErrDeleted. The request's "e" values of 64 hex digits are
//     indexed in tag32 under their first 8 bytes, which are the named id's.
//   - A deletion request removes, with its save, the stored events its "e" tags name
//     whose author is its own; it leaves the others alone.
//
// The record format and the index layout are the ones saving has always written: a store
// holding several versions of a slot from before keeps them until a newer version
// arrives, which removes them all.
//
// Thread-safety: pure functions, and functions of the caller's transaction.
#pragma once

#include <vector>

#include "nostr/event.h"
#include "notehold/lmdb/write_request.h"

namespace tiervale::notehold::lmdb {

// Fills the request's slot and deletes from the event (the caller's thread).
void prepareSaveRules(const nostr::Event& event, WriteRequest& request);

// Checks the save of request.record in txn: ErrDeleted, ErrReplaced, or an LMDB error
// of the reads; else appends what the save removes to removals. Writes nothing.
Status checkSaveRules(MDB_txn* txn, const Layout& layout, const WriteRequest& request,
                      std::vector<Removal>& removals);

}  // namespace tiervale::notehold::lmdb
