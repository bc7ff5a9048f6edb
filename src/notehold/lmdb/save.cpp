#include <limits>

#include "notehold/binary/big_endian.h"
#include "notehold/binary/record.h"
#include "notehold/lmdb/save_rules.h"
#include "notehold/lmdb/bans.h"
#include "notehold/lmdb/room_rows.h"
#include "notehold/lmdb/write_request.h"
#include "notehold/lmdb_backend.h"

namespace tiervale::notehold {

namespace {

// Negative values would land in the unsigned fields as other values.
Status outOfBounds(const nostr::Event& event) {
  if (event.created_at < 0 || event.created_at > 4294967295 || event.kind < 0 || event.kind > 65535)
    return Status::error("event with values out of expected boundaries");
  return {};
}

}  // namespace

Status LMDBBackend::CheckStorable(const nostr::Event& event) {
  if (Status s = outOfBounds(event); !s.ok()) return s;
  return binary::Marshal(event).status();
}

namespace lmdb {

WriteRequest prepareSave(const Layout& layout, const nostr::Event& event, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::Save;
  r.done = std::move(done);
  if (r.refused = outOfBounds(event); !r.refused.ok()) return r;
  r.idKey = shortKey(event.id);
  r.banKey = banKey(BanType::Event, event.id);
  Result<std::string> record = binary::Marshal(event);
  if (!record.ok()) {
    r.encodeError = record.status();
    return r;
  }
  r.record = std::move(record).value();
  r.keys = getIndexKeysForEvent(layout, event);
  r.expirationKey = getExpirationKey(event);
  prepareSaveRules(event, r);
  return r;
}

Result<SaveAdmission> admitSave(MDB_txn* txn, const Layout& layout, std::atomic<uint32_t>& lastId,
                                const WriteRequest& r) {
  if (Status s = checkNotBanned(txn, layout, r.banKey); !s.ok()) return s;
  MDB_val idKey = toVal(r.idKey), found;
  // Anything but a clean not-found counts as already stored: never risk a second copy.
  if (mdb_get(txn, layout.indexId, &idKey, &found) != MDB_NOTFOUND) return ErrDupEvent;
  if (!r.encodeError.ok()) return r.encodeError;
  SaveAdmission admission;
  if (Status s = checkSaveRules(txn, layout, r, admission.removals); !s.ok()) return s;

  // Only the writer thread takes serials, but the counter stays atomic for readers of it.
  uint32_t last = lastId.load();
  if (last == std::numeric_limits<uint32_t>::max())
    return Status::error("out of serials: serial 4294967295 has been handed out");
  lastId.store(last + 1);
  admission.serial = last + 1;
  return admission;
}

Status writeSave(MDB_txn* txn, const Layout& layout, const WriteRequest& r,
                 const SaveAdmission& admission) {
  for (const Removal& removal : admission.removals)
    if (Status s = removeStored(txn, layout, removal.keys, removal.expirationKey, removal.serial); !s.ok()) return s;
  uint8_t serial[4];
  binary::putU32(serial, admission.serial);
  MDB_val serialKey{4, serial};
  MDB_val record = toVal(r.record);
  // Serials only grow, so the record goes at the end of raw: MDB_APPEND fills its pages
  // instead of splitting them in half (a smaller file, fewer pages per commit).
  if (int rc = mdb_put(txn, layout.rawNotehold, &serialKey, &record, MDB_APPEND))
    return lmdbError("mdb_put", rc);
  for (const IndexKey& k : r.keys) {
    MDB_val key = toVal(k.key), value{4, serial};
    if (int rc = mdb_put(txn, k.dbi, &key, &value, 0)) return lmdbError("mdb_put", rc);
  }
  if (!r.expirationKey.empty()) {
    MDB_val key = toVal(r.expirationKey), value{4, serial};
    if (int rc = mdb_put(txn, layout.indexExpiration, &key, &value, 0)) return lmdbError("mdb_put", rc);
  }
  if (!r.roomRows.empty()) return writeRoomRows(txn, layout, r.roomRows, false);
  return {};
}

Status applySave(MDB_txn* txn, const Layout& layout, std::atomic<uint32_t>& lastId,
                 const WriteRequest& r) {
  Result<SaveAdmission> admission = admitSave(txn, layout, lastId, r);
  if (!admission.ok()) return admission.status();
  return writeSave(txn, layout, r, *admission);
}

}  // namespace lmdb
}  // namespace tiervale::notehold
