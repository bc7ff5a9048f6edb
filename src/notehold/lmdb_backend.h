// LMDBBackend: the LMDB-backed Store. See docs/storage.md for the stored format.
//
// Lifecycle: set Path (and MaxLimit), call Init once, use, call Close. While open, the
// backend holds the database's writer lock (docs/storage.md): Init fails when another
// process has it. Every operation
// before Init succeeded, or after Close, fails with "store is not open" (a query) or
// "store is closed" / "store is not open" (a write) instead of touching LMDB. There is no
// reopening: a second Init fails.
//
// Thread-safety: after Init, every operation may be called from any number of threads.
// Saves and deletes are handed to one writer thread that commits the requests waiting at
// that moment (and those announced) in one write transaction, each request succeeding or
// failing alone, and then completes each request. Queries run in the caller's thread over
// a read-only snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notehold/bans.h"
#include "notehold/blobs.h"
#include "notehold/room_rows.h"
#include "notehold/store.h"
#include "notehold/store_figures.h"
#include "notehold/write_batch_stats.h"

namespace tiervale::notehold {

class LMDBBackend final : public Store {
 public:
  LMDBBackend();
  ~LMDBBackend() override;  // Close()

  std::string Path;
  // The most events one query returns; Init turns 0 (or less) into 500.
  int MaxLimit = 500;
  // The largest the database may grow, in bytes (LMDB's map size, never below what the
  // database already takes); a save that needs more fails with MDB_MAP_FULL. Tests make
  // it small.
  size_t MapSize = size_t{1} << 38;  // 256 GiB

  // The most saves and deletes one write transaction carries (0 counts as 1). Most of a
  // commit's cost on a large store is the scattered index pages it syncs, which larger
  // commits share: the default takes in a relay's heaviest bursts (64 connections with
  // 64 events each in flight) and still keeps a commit within tens of milliseconds; a
  // bulk loader that keeps more writes in flight sets more.
  size_t MaxWriteBatch = 4096;

  // Set before Init: how often a background thread deletes the expired events (NIP-40)
  // through the writer, kExpirySweepBatch at a time until none is left (DeleteExpired);
  // 0: never (the operator's tools). The relay sweeps every 30 s, so an event is gone at
  // most a minute after it expires; queries stop serving it at once.
  std::chrono::milliseconds ExpirySweepInterval{0};
  static constexpr size_t kExpirySweepBatch = 256;

  // Set before Init, or never: hears of every write batch after its commit.
  WriteBatchObserver OnWriteBatch;
  // How long a commit may wait for announced writes (AnnounceWrite). Tests make it long.
  std::chrono::microseconds GatherWait{1000};

  // Creates or opens the database at Path (missing directories are made), checks its
  // version (a database older than version 4 that holds events is refused) and continues
  // the serials after the highest stored one. On error the instance is unusable.
  Status Init() override;
  // Completes every pending write, stops the writer and closes the environment (once the
  // last open query stream is gone). A second call does nothing.
  void Close() override;
  // Stores the event: ErrDupEvent when an event with the same first 8 id bytes is stored;
  // "event with values out of expected boundaries" for a created_at or kind outside
  // 0..4294967295 / 0..65535; the encoder's errors; LMDB's. In the same transaction it
  // keeps one version per replaceable or addressable slot and applies deletion requests
  // (notehold/lmdb/save_rules.h): ErrReplaced for a version older than the stored one,
  // which is then kept while every older one goes; ErrDeleted for an event a stored
  // deletion request of its author names; a deletion request (kind 5) removes its
  // author's events it names, and is stored. Returns once the write is durable. Must not
  // be called from a write callback (that would wait on itself; it fails instead).
  Status SaveEvent(const Context& ctx, const nostr::Event& event) override;
  // Removes the stored event with the event's id, computing its index entries from the
  // event passed (which must equal the stored one in id, pubkey, created_at, kind and
  // tags; otherwise nothing is deleted and LMDB's not-found is the error). Success when no
  // event with that id is stored.
  Status DeleteEvent(const Context& ctx, const nostr::Event& event) override;
  // As above, completing through done on the writer thread after the commit.
  void SaveEventAsync(const nostr::Event& event, WriteCallback done) override;
  void DeleteEventAsync(const nostr::Event& event, WriteCallback done) override;
  // Says that a save or delete is probably coming (an event being checked), until the
  // returned token is released, which must happen once it has been asked for (or is
  // known not to come). The writer waits for announced writes, at most GatherWait, before
  // a commit, so that a burst of them shares one commit and its disk syncs. Null when
  // the store is not open.
  std::shared_ptr<void> AnnounceWrite();
  // Deletes at most most of the events expired at now (seconds since the epoch), the
  // earliest expiration first, through the writer, and returns how many it deleted once
  // those deletes are durable. Must not be called from a write callback.
  Result<size_t> DeleteExpired(int64_t now, size_t most);
  // Plans the filter ("invalid id '%s'", "invalid pubkey '%s'", "empty tag filters") and
  // returns the stream of its events, newest first, at most the filter's limit when that
  // is above 0 and below MaxLimit, else MaxLimit. An expired event (NIP-40) is not
  // returned, though still stored. The stream stops when ctx ends.
  Result<std::unique_ptr<EventStream>> QueryEvents(const Context& ctx,
                                                   const nostr::Filter& filter) override;
  // As QueryEvents, but a limit above 0 is kept even past MaxLimit (0 or below: MaxLimit),
  // for readers that need a whole set, such as reconciliation.
  Result<std::unique_ptr<EventStream>> QueryAllEvents(const Context& ctx,
                                                      const nostr::Filter& filter);

  // Bans (notehold/bans.h). PutBan stores one, replacing the ban of the same type and
  // value if there is one; past maxBans entries a new one fails with ErrBanListFull; a
  // malformed one with "invalid ban: ...". Saves queued after it see it. Returns once
  // durable; like SaveEvent, not from a write callback.
  Status PutBan(const Ban& ban, uint64_t maxBans);
  // Lifts a ban: ErrNoSuchBan when there is none.
  Status RemoveBan(BanType type, const std::string& value);
  // Reads over a snapshot of their own, from any thread.
  Result<std::optional<Ban>> GetBan(BanType type, const std::string& value);
  Result<std::vector<Ban>> ListBans(BanType type);  // in the order of their values
  Result<uint64_t> BanCount();                      // of every type

  // Media blobs' owners (notehold/blobs.h), through the writer like bans. AddBlobOwner
  // fails with ErrMediaFull or ErrBlobQuota past the bounds, "invalid blob: ..." for a
  // malformed one; an ownership already held is kept as it was. RemoveBlobOwner fails with
  // ErrNoSuchBlob; the blob's entry goes with its last owner. Not from a write callback.
  Status AddBlobOwner(const BlobOwnership& blob, BlobBounds bounds);
  Status RemoveBlobOwner(const std::string& sha256, const std::string& owner);
  // Reads over a snapshot of their own, from any thread. ListBlobs: the owner's blobs
  // uploaded in [since, until], newest first.
  Result<std::optional<BlobRecord>> GetBlob(const std::string& sha256);
  Result<std::vector<BlobOwnership>> ListBlobs(const std::string& owner, int64_t since, int64_t until);
  Result<notehold::BlobTotals> GetBlobTotals();
  // Room rows (notehold/room_rows.h). SaveEventWithRooms stores the event as SaveEvent
  // does and, in the same transaction and only when the event is stored, writes rows; a
  // row with a bad id refuses the whole save ("invalid room row: ..."). ReplaceRooms puts
  // rows in place of the whole table. Both return once durable; not from a write callback.
  Status SaveEventWithRooms(const nostr::Event& event, std::vector<RoomRow> rows);
  void SaveEventWithRoomsAsync(const nostr::Event& event, std::vector<RoomRow> rows, WriteCallback done);
  Status ReplaceRooms(std::vector<RoomRow> rows);
  // Every row, in the order of their ids, over a snapshot of its own.
  Result<std::vector<RoomRow>> ListRooms();

  // Whether SaveEvent would store the event as far as the event alone decides: the
  // bounds and the record format's limits, with SaveEvent's error texts. Lets a caller
  // that queues many saves know beforehand which ones cannot succeed. Thread-safe, pure.
  static Status CheckStorable(const nostr::Event& event);

  // How the writer has batched so far: commits made and requests they carried; and the
  // stored events that committed saves removed: older versions of a replaceable slot
  // (replaced) and the events deletion requests named (deleted).
  struct WriterStats {
    uint64_t commits = 0;
    uint64_t requests = 0;
    uint64_t replaced = 0;
    uint64_t deleted = 0;
  };
  WriterStats writerStats() const;

  // The database file's extent: bytes of the pages in use and the map size (the most it
  // may grow to). Both 0 when the store is not open.
  struct SpaceStats {
    uint64_t usedBytes = 0;
    uint64_t mapSize = 0;
  };
  SpaceStats spaceStats() const;

  // The figures `tiervale stats` prints, of the latest commit. Errors: "store is not
  // open", LMDB's.
  Result<StoreFigures> Figures() const;

  struct Impl;

 private:
  void sweepExpired();  // one sweep: DeleteExpired until fewer than a batch were left

  std::unique_ptr<Impl> impl_;
};

}  // namespace tiervale::notehold
