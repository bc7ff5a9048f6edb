#include "notehold/lmdb/write_request.h"

#include "notehold/lmdb/room_rows.h"

namespace tiervale::notehold::lmdb {

Status applyRequest(MDB_txn* txn, const Layout& layout, std::atomic<uint32_t>& lastId,
                    const WriteRequest& r) {
  switch (r.op) {
    case WriteRequest::Op::Save:
      return applySave(txn, layout, lastId, r);
    case WriteRequest::Op::Delete:
      return applyDelete(txn, layout, r);
    case WriteRequest::Op::AddBlobOwner:
    case WriteRequest::Op::RemoveBlobOwner:
      if (Status s = admitBlobChange(txn, layout, r); !s.ok()) return s;
      return writeBlobChange(txn, layout, r);
    case WriteRequest::Op::ReplaceRooms:
      return writeRoomRows(txn, layout, r.roomRows, true);
    case WriteRequest::Op::PutBan:
    case WriteRequest::Op::RemoveBan:
      break;
  }
  if (Status s = admitBanChange(txn, layout, r); !s.ok()) return s;
  return writeBanChange(txn, layout, r);
}

WriteRequest prepareRoomsReplacement(std::vector<RoomRow> rows, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::ReplaceRooms;
  r.done = std::move(done);
  r.refused = checkRoomRows(rows);
  r.roomRows = std::move(rows);
  return r;
}

}  // namespace tiervale::notehold::lmdb
