#include "notehold/lmdb/room_rows.h"

namespace tiervale::notehold::lmdb {

Status checkRoomRows(const std::vector<RoomRow>& rows) {
  for (const RoomRow& row : rows)
    if (row.id.empty() || row.id.size() > kMaxRoomIdBytes)
      return Status::error("invalid room row: an id of 1 to 64 bytes");
  return {};
}

Status writeRoomRows(MDB_txn* txn, const Layout& layout, const std::vector<RoomRow>& rows, bool clear) {
  if (!layout.hasRooms) return Status::error("the rooms table is missing");
  if (clear)
    if (int rc = mdb_drop(txn, layout.rooms, 0)) return lmdbError("mdb_drop", rc);
  for (const RoomRow& row : rows) {
    MDB_val key = toVal(row.id);
    if (row.value.empty()) {
      if (int rc = mdb_del(txn, layout.rooms, &key, nullptr); rc && rc != MDB_NOTFOUND)
        return lmdbError("mdb_del", rc);
      continue;
    }
    MDB_val value = toVal(row.value);
    if (int rc = mdb_put(txn, layout.rooms, &key, &value, 0)) return lmdbError("mdb_put", rc);
  }
  return {};
}

Result<std::vector<RoomRow>> readRoomRows(MDB_txn* txn, const Layout& layout) {
  std::vector<RoomRow> rows;
  if (!layout.hasRooms) return rows;
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, layout.rooms, &cursor)) return lmdbError("mdb_cursor_open", rc);
  MDB_val key, value;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT))
    rows.push_back({std::string(fromVal(key)), std::string(fromVal(value))});
  mdb_cursor_close(cursor);
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_cursor_get", rc);
  return rows;
}

}  // namespace tiervale::notehold::lmdb
