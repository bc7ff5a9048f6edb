#include "notehold/lmdb/write_request.h"

#include <optional>
#include <set>
#include <utility>

namespace tiervale::notehold::lmdb {

WriteRequest prepareDelete(const Layout& layout, const nostr::Event& event, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::Delete;
  r.done = std::move(done);
  r.idKey = shortKey(event.id);
  r.keys = getIndexKeysForEvent(layout, event);
  r.expirationKey = getExpirationKey(event);
  return r;
}

namespace {

// The distinct pairs the event's index keys name: distinct tag values may share a key
// (tag32 and tagaddr keep 8 bytes of a key); saving wrote that pair once.
std::set<std::pair<MDB_dbi, std::string_view>> distinctPairs(const std::vector<IndexKey>& keys) {
  std::set<std::pair<MDB_dbi, std::string_view>> pairs;
  for (const IndexKey& k : keys) pairs.emplace(k.dbi, k.key);
  return pairs;
}

// 0 when mdb_del(key, value) would find what to delete: the pair in an index of sorted
// duplicates, the key alone in a plain table (where mdb_del ignores the value).
int findPair(MDB_txn* txn, MDB_dbi dbi, std::string_view k, std::string_view v) {
  unsigned flags = 0;
  if (int rc = mdb_dbi_flags(txn, dbi, &flags)) return rc;
  MDB_val key = toVal(k), value = toVal(v);
  if (!(flags & MDB_DUPSORT)) return mdb_get(txn, dbi, &key, &value);
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cursor)) return rc;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_GET_BOTH);
  mdb_cursor_close(cursor);
  return rc;
}

}  // namespace

Result<std::optional<std::string>> admitDelete(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  MDB_val idKey = toVal(r.idKey), found;
  int rc = mdb_get(txn, layout.indexId, &idKey, &found);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc) return lmdbError("mdb_get", rc);
  // Copied: the value lives in pages that the deletes may free.
  std::string serial(fromVal(found));
  // Entries computed from an event that differs from the stored one (other tags, kind or
  // created_at) miss; the not-found fails the whole delete, before anything is deleted.
  for (const auto& [dbi, k] : distinctPairs(r.keys)) {
    if (int rc = findPair(txn, dbi, k, serial)) return lmdbError("mdb_del", rc);
  }
  return std::optional<std::string>(std::move(serial));
}

Status writeDelete(MDB_txn* txn, const Layout& layout, const WriteRequest& r, const std::string& serial) {
  return removeStored(txn, layout, r.keys, r.expirationKey, serial);
}

Status removeStored(MDB_txn* txn, const Layout& layout, const std::vector<IndexKey>& keys,
                    std::string_view expirationKey, std::string_view serial) {
  MDB_val serialVal = toVal(serial);
  for (const auto& [dbi, k] : distinctPairs(keys)) {
    MDB_val key = toVal(k), value = serialVal;
    if (int rc = mdb_del(txn, dbi, &key, &value)) return lmdbError("mdb_del", rc);
  }
  if (!expirationKey.empty()) {
    MDB_val key = toVal(expirationKey), value = serialVal;
    int rc = mdb_del(txn, layout.indexExpiration, &key, &value);
    if (rc && rc != MDB_NOTFOUND) return lmdbError("mdb_del", rc);
  }
  MDB_val rawKey = serialVal;
  if (int rc = mdb_del(txn, layout.rawNotehold, &rawKey, nullptr)) return lmdbError("mdb_del", rc);
  return {};
}

Status applyDelete(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  Result<std::optional<std::string>> serial = admitDelete(txn, layout, r);
  if (!serial.ok()) return serial.status();
  if (!serial->has_value()) return {};
  return writeDelete(txn, layout, r, **serial);
}

}  // namespace tiervale::notehold::lmdb
