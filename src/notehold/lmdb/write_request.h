// One save or delete, prepared on the caller's thread (encoding, index keys) so that the
// writer thread only looks up and puts, and applied by the writer inside a nested
// transaction of its batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "notehold/bans.h"
#include "notehold/blobs.h"
#include "notehold/lmdb/helpers.h"
#include "notehold/room_rows.h"
#include "notehold/store.h"

namespace tiervale::notehold::lmdb {

struct WriteRequest {
  enum class Op { Save, Delete, PutBan, RemoveBan, AddBlobOwner, RemoveBlobOwner, ReplaceRooms };
  Op op = Op::Save;
  Status refused;           // decided before any transaction: out-of-bounds values
  std::string idKey;        // the id index key
  Status encodeError;       // Save: the encoder's error, reported after the duplicate check
  std::string record;       // Save: the stored record
  std::vector<IndexKey> keys;
  // Save: the slot of a replaceable event, or of an addressable one with a "d" tag
  // (save_rules.h); empty slotPrefix for any other.
  std::string slotPrefix;            // pubkeyKind's key without the timestamp
  std::optional<std::string> slotD;  // addressable: the first "d" value
  std::vector<std::string> deletes;  // a deletion request: the ids (32 bytes) it names
  std::string banKey;       // Save: the key a ban of its id has; the ban ops: theirs
  std::string banValue;     // PutBan: the stored value
  uint64_t maxBans = 0;     // PutBan: the table's bound
  BlobOwnership blob;       // the blob ops: the ownership (RemoveBlobOwner: hash and owner)
  BlobBounds blobBounds;    // AddBlobOwner: its bounds
  std::string expirationKey;  // the expiration index key; empty when the event does not expire
  // Save: room rows written with the event, only when it is stored; ReplaceRooms: the
  // whole table.
  std::vector<RoomRow> roomRows;
  WriteCallback done;
};

// A stored event that a save removes in its transaction: an older version of the save's
// slot (replaced) or an event its deletion request names.
struct Removal {
  std::string serial;
  std::vector<IndexKey> keys;
  std::string expirationKey;  // empty when the stored event does not expire
  bool replaced = false;
};

// What admitSave decided: the serial to store under and what to remove.
struct SaveAdmission {
  uint32_t serial = 0;
  std::vector<Removal> removals;
};

WriteRequest prepareSave(const Layout& layout, const nostr::Event& event, WriteCallback done);
WriteRequest prepareDelete(const Layout& layout, const nostr::Event& event, WriteCallback done);
WriteRequest prepareBanPut(const Ban& ban, uint64_t maxBans, WriteCallback done);
WriteRequest prepareBanRemoval(BanType type, std::string_view value, WriteCallback done);
WriteRequest prepareBlobOwnerAdd(const BlobOwnership& blob, BlobBounds bounds, WriteCallback done);
WriteRequest prepareBlobOwnerRemoval(const std::string& sha256, const std::string& owner, WriteCallback done);
// The whole rooms table replaced by rows (refused: checkRoomRows' errors).
WriteRequest prepareRoomsReplacement(std::vector<RoomRow> rows, WriteCallback done);

// Applies one request in txn; on error the caller aborts txn. Save takes its serial from
// lastId, refusing once 4294967295 has been handed out, and a banned id (ErrBannedEvent)
// before anything else.
Status applySave(MDB_txn* txn, const Layout& layout, std::atomic<uint32_t>& lastId,
                 const WriteRequest& request);
// The two steps of applySave. admitSave writes nothing: it fails with ErrBannedEvent,
// ErrDupEvent, the encoder's error, the refusals of save_rules.h (ErrDeleted,
// ErrReplaced), an LMDB error of their reads or "out of serials", else takes the serial
// and lists what the save removes. writeSave puts the record and its index entries and
// removes what admitSave listed; when it fails, txn holds part of that and must be
// aborted.
Result<SaveAdmission> admitSave(MDB_txn* txn, const Layout& layout, std::atomic<uint32_t>& lastId,
                                const WriteRequest& request);
Status writeSave(MDB_txn* txn, const Layout& layout, const WriteRequest& request,
                 const SaveAdmission& admission);
Status applyDelete(MDB_txn* txn, const Layout& layout, const WriteRequest& request);
// The two steps of applyDelete, as for a save. admitDelete writes nothing: it gives the
// stored event's serial (nothing when no event has the id), or fails when one of the
// index pairs computed from the request is missing (the event given differs from the
// stored one), with the not-found of mdb_del. writeDelete removes the pairs and the record;
// when it fails, txn holds part of that and must be aborted.
Result<std::optional<std::string>> admitDelete(MDB_txn* txn, const Layout& layout,
                                               const WriteRequest& request);
Status writeDelete(MDB_txn* txn, const Layout& layout, const WriteRequest& request,
                   const std::string& serial);
// Removes the record under serial, the index pairs (key, serial) of keys and its
// expiration entry, if any (missing is no failure: an older build saved it without); the
// first other failure (a pair missing included) is the result, and txn must then be aborted.
Status removeStored(MDB_txn* txn, const Layout& layout, const std::vector<IndexKey>& keys,
                    std::string_view expirationKey, std::string_view serial);
// A ban's put or removal: admitBanChange writes nothing and fails as admitBanPut or
// admitBanRemoval; writeBanChange writes (on failure txn must be aborted).
Status admitBanChange(MDB_txn* txn, const Layout& layout, const WriteRequest& request);
Status writeBanChange(MDB_txn* txn, const Layout& layout, const WriteRequest& request);
// A blob ownership's addition or removal, likewise (lmdb/blobs.h).
Status admitBlobChange(MDB_txn* txn, const Layout& layout, const WriteRequest& request);
Status writeBlobChange(MDB_txn* txn, const Layout& layout, const WriteRequest& request);
// Any request, whole: the nested form of the writer's batch.
Status applyRequest(MDB_txn* txn, const Layout& layout, std::atomic<uint32_t>& lastId,
                    const WriteRequest& request);

}  // namespace tiervale::notehold::lmdb
