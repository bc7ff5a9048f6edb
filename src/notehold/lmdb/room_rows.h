// The table "rooms". Changing this changes stored data:
//
//   key    the room's id (1 to 64 bytes)
//   value  the application's bytes (notehold/room_rows.h)
//
// Databases made before the table existed lack it until a writable open creates it;
// read-only opens then see no rooms (Layout::hasRooms false).
//
// Thread-safety: pure functions over the transaction given.
#pragma once

#include <vector>

#include "notehold/lmdb/lib.h"
#include "notehold/room_rows.h"

namespace tiervale::notehold::lmdb {

// "invalid room row: ..." for an empty or long id.
Status checkRoomRows(const std::vector<RoomRow>& rows);
// Puts each row (an empty value removes it; a missing one is no failure); with clear, the
// table is emptied first. On failure txn must be aborted.
Status writeRoomRows(MDB_txn* txn, const Layout& layout, const std::vector<RoomRow>& rows, bool clear);
// Every row, in the order of their ids.
Result<std::vector<RoomRow>> readRoomRows(MDB_txn* txn, const Layout& layout);

}  // namespace tiervale::notehold::lmdb
