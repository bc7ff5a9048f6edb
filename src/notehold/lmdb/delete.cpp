#include "notehold/lmdb/write_request.h"

#include <set>
#include <utility>

namespace tiervale::notehold::lmdb {

WriteRequest prepareDelete(const Layout& layout, const nostr::Event& event, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::Delete;
  r.done = std::move(done);
  r.idKey = shortKey(event.id);
  r.keys = getIndexKeysForEvent(layout, event);
  return r;
}

Status applyDelete(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  MDB_val idKey = toVal(r.idKey), found;
  int rc = mdb_get(txn, layout.indexId, &idKey, &found);
  if (rc == MDB_NOTFOUND) return {};
  if (rc) return lmdbError("mdb_get", rc);
  // Copied: the value lives in pages that the deletes below may free.
  std::string serial(fromVal(found));
  MDB_val serialVal = toVal(serial);
  // Entries computed from an event that differs from the stored one (other tags, kind or
  // created_at) miss; the not-found fails the whole delete. Distinct tag values may share
  // a key (tag32 and tagaddr keep 8 bytes of a key); saving wrote that pair once, so it
  // is deleted once.
  std::set<std::pair<MDB_dbi, std::string_view>> deleted;
  for (const IndexKey& k : r.keys) {
    if (!deleted.emplace(k.dbi, k.key).second) continue;
    MDB_val key = toVal(k.key), value = serialVal;
    if (int rc = mdb_del(txn, k.dbi, &key, &value)) return lmdbError("mdb_del", rc);
  }
  MDB_val rawKey = serialVal;
  if (int rc = mdb_del(txn, layout.rawNotehold, &rawKey, nullptr)) return lmdbError("mdb_del", rc);
  return {};
}

}  // namespace tiervale::notehold::lmdb
