/*
 * Decides whether a new event may join those already stored, and which stored records must go
 * because of it. prepareSaveRules looks at the event alone and notes its replacement slot and
 * deletion targets in the WriteRequest; checkSaveRules then compares these with the database
 * inside the caller's transaction. Nothing is deleted here: the checks refuse the save or append
 * to removals, which writeSave applies before it puts the new record. Index keys hold shortened
 * values, so a hit is confirmed against the stored record itself.
 */
#include "notehold/lmdb/save_rules.h"

#include <algorithm>

#include "nostr/kinds.h"
#include "notehold/binary/big_endian.h"
#include "notehold/binary/record.h"
#include "util/hex.h"

namespace tiervale::notehold::lmdb {
namespace {

// 32 bytes from a value of exactly 64 hex digits, else nothing.
std::optional<std::string> idBytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::optional<std::string> bytes = util::hexDecode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// Calls fn(record) for every stored record whose serial lies under a key beginning with
// prefix in the index dbi, until fn returns an error or true in stop.
template <typename Fn>
Status forEachUnder(MDB_txn* txn, const Layout& layout, MDB_dbi dbi, std::string_view prefix, Fn fn) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cursor)) return lmdbError("mdb_cursor_open", rc);
  MDB_val key = toVal(prefix), serial;
  Status result;
  // MDB_SET_RANGE lands on the first key at or above prefix, and MDB_NEXT visits every serial
  // under a key before moving on, so the first key without the prefix ends the walk. fn must not
  // write through txn: the views it gets are valid only until the next write.
  for (int rc = mdb_cursor_get(cursor, &key, &serial, MDB_SET_RANGE);; rc = mdb_cursor_get(cursor, &key, &serial, MDB_NEXT)) {
    if (rc == MDB_NOTFOUND) break;
    if (rc) {
      result = lmdbError("mdb_cursor_get", rc);
      break;
    }
    if (!fromVal(key).starts_with(prefix)) break;
    MDB_val record;
    if (int got = mdb_get(txn, layout.rawNotehold, &serial, &record)) {
      // An index entry without its record: nothing to judge by.
      if (got == MDB_NOTFOUND) continue;
      result = lmdbError("mdb_get", got);
      break;
    }
    bool stop = false;
    result = fn(fromVal(serial), fromVal(record), stop);
    if (!result.ok() || stop) break;
  }
  mdb_cursor_close(cursor);
  return result;
}

Result<Removal> removalOf(const Layout& layout, std::string_view serial, std::string_view record,
                          bool replaced) {
  nostr::Event stored;
  // The whole event is decoded because its index keys are derived from its fields. A stored record
  // that does not decode makes the save fail.
  if (Status s = binary::Unmarshal(record, stored); !s.ok()) return s;
  return Removal{std::string(serial), getIndexKeysForEvent(layout, stored), getExpirationKey(stored),
                 replaced};
}

// The first "d" value of a record, or nothing.
std::optional<std::string_view> firstD(std::string_view record) {
  std::optional<std::string_view> d;
  binary::FindTag(record, [&](std::string_view key, std::string_view value) {
    if (key != "d") return false;
    d = value;
    return true;
  });
  return d;
}

Status checkNotDeleted(MDB_txn* txn, const Layout& layout, const binary::RecordHeader& event) {
  // This index holds 64-hex values of any tag letter by their first 8 bytes, so a hit may be
  // another tag, another author's event or a different id. Creation times are not compared: a
  // deletion also blocks an event dated after it.
  return forEachUnder(txn, layout, layout.indexTag32, event.id.substr(0, 8),
                      [&](std::string_view, std::string_view record, bool& stop) -> Status {
                        auto head = binary::ReadHeader(record);
                        if (!head || !nostr::isDeletionKind(head->kind) || head->pubkey != event.pubkey)
                          return {};
                        bool names = binary::FindTag(record, [&](std::string_view key, std::string_view value) {
                          return key == "e" && idBytes(value) == event.id;
                        });
                        if (!names) return {};
                        stop = true;
                        return ErrDeleted;
                      });
}

Status collectOlderVersions(MDB_txn* txn, const Layout& layout, const WriteRequest& r,
                            const binary::RecordHeader& event, std::vector<Removal>& removals) {
  return forEachUnder(txn, layout, layout.indexPubkeyKind, r.slotPrefix,
                      [&](std::string_view serial, std::string_view record, bool& stop) -> Status {
                        auto head = binary::ReadHeader(record);
                        if (!head || head->pubkey != event.pubkey || head->kind != event.kind) return {};
                        if (r.slotD && firstD(record) != r.slotD) return {};
                        // On equal times the smaller id wins. With both at 100, a stored id
                        // starting with byte 0b gives way to a new one starting with 0a; the other
                        // way round the new event is refused, as it is when the stored one is
                        // later.
                        bool older = head->createdAt < event.createdAt ||
                                     (head->createdAt == event.createdAt && head->id > event.id);
                        if (!older) {
                          stop = true;
                          return ErrReplaced;
                        }
                        Result<Removal> removal = removalOf(layout, serial, record, true);
                        if (!removal.ok()) return removal.status();
                        removals.push_back(std::move(removal).value());
                        return {};
                      });
}

Status collectTargets(MDB_txn* txn, const Layout& layout, const WriteRequest& r,
                      const binary::RecordHeader& request, std::vector<Removal>& removals) {
  for (const std::string& id : r.deletes) {
    MDB_val key = toVal(std::string_view(id).substr(0, 8)), serial, record;
    int rc = mdb_get(txn, layout.indexId, &key, &serial);
    // An unknown target is no error: once the request is stored, checkNotDeleted refuses that
    // target if it arrives later.
    if (rc == MDB_NOTFOUND) continue;
    if (rc) return lmdbError("mdb_get", rc);
    rc = mdb_get(txn, layout.rawNotehold, &serial, &record);
    if (rc == MDB_NOTFOUND) continue;
    if (rc) return lmdbError("mdb_get", rc);
    auto head = binary::ReadHeader(fromVal(record));
    // The id index holds 8 bytes of an id; another event may share them.
    if (!head || head->id != id || head->pubkey != request.pubkey) continue;
    Result<Removal> removal = removalOf(layout, fromVal(serial), fromVal(record), false);
    if (!removal.ok()) return removal.status();
    removals.push_back(std::move(removal).value());
  }
  return {};
}

}  // namespace

void prepareSaveRules(const nostr::Event& e, WriteRequest& r) {
  bool replaceable = nostr::isReplaceableKind(e.kind);
  const nostr::Tag* d = nostr::isAddressableKind(e.kind) ? nostr::firstTag(e, "d") : nullptr;
  if (replaceable || d) {
    r.slotPrefix = shortKey(e.pubkey);
    r.slotPrefix.resize(10);
    // The slot is 8 bytes of pubkey and 2 of kind, big-endian as in the index: kind 10002 ends it
    // with 27 12. prepareSave has already limited kinds to 0 to 65535, so the cast loses nothing.
    binary::putU16(reinterpret_cast<uint8_t*>(r.slotPrefix.data() + 8), static_cast<uint16_t>(e.kind));
    if (d) r.slotD = (*d)[1];
  }
  if (nostr::isDeletionKind(e.kind)) {
    for (const nostr::Tag& tag : e.tags) {
      if (tag.size() < 2 || tag[0] != "e") continue;
      std::optional<std::string> id = idBytes(tag[1]);
      // Malformed ids are passed over, and a repeated id is kept once so that its record is not
      // collected for removal twice.
      if (id && std::find(r.deletes.begin(), r.deletes.end(), *id) == r.deletes.end())
        r.deletes.push_back(std::move(*id));
    }
  }
}

Status checkSaveRules(MDB_txn* txn, const Layout& layout, const WriteRequest& r,
                      std::vector<Removal>& removals) {
  std::optional<binary::RecordHeader> event = binary::ReadHeader(r.record);
  if (!event) return Status::error("store: a save without its record");
  if (Status s = checkNotDeleted(txn, layout, *event); !s.ok()) return s;
  if (!r.slotPrefix.empty())
    if (Status s = collectOlderVersions(txn, layout, r, *event, removals); !s.ok()) return s;
  // On an error removals may already hold entries; admitSave returns the status and drops them.
  if (!r.deletes.empty())
    if (Status s = collectTargets(txn, layout, r, *event, removals); !s.ok()) return s;
  return {};
}

}  // namespace tiervale::notehold::lmdb
