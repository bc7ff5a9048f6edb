// Bulk import: verifying events that come from outside the relay's own publishing path
// (a file of JSON lines, another relay) and storing them in large batches. `tiervale
// import` is built on it; so can anything else that brings many events at once.
//
// Each event is checked as a client's EVENT is: the id recomputed from the content, then
// the BIP-340 signature (key and signature in lower-case hex), then the store's own limits (LMDBBackend::CheckStorable). These
// checks run on a pool of threads (by default one per core), a chunk of events at a time.
// The events that pass are stored in the order they were added, through the store's
// single writer (a store opened for the import alone should take kBulkWriteBatch as its
// MaxWriteBatch: the importer keeps three of the store's batches in flight, so the writer
// always has its next batch waiting while it commits). The store applies the rules
// publishing applies, each save in its own transaction and in that order, so the
// outcome is what publishing the events one after another would give:
//   - one version per replaceable or addressable slot: a version older than the stored
//     one is not stored (counted as replaced), and a newer one removes the older ones
//     (counted as replaced too);
//   - deletion requests (kind 5) are stored and delete the events of their author that
//     they name; an event a stored request names is not stored (both counted as deleted);
//   - ephemeral kinds (20000-29999) are refused, since publishing never stores them, and
//     so are events whose expiration (NIP-40) has passed, which publishing refuses.
// No membership or kind rule is applied: the caller decides what it accepts before
// adding. The removals are counted from the store's writer, so the store must not take
// other writes during the import.
//
// An event that fails a check is counted under its reason, and the first few are kept
// with their position (a line number, or whatever the caller counts in) and a start of
// their text. A duplicate (already stored, or earlier in the same input) is counted, not
// refused; so is an event whose id a moderator banned (notehold/bans.h), which the store
// will not take again. A store error that is about no particular event (a failed commit, a full map,
// the serials used up) stops the import: later events are not stored and finish()
// returns it.
//
// Thread-safety: add*, finish are called from one thread (the feeder); tally() from any
// thread, e.g. for progress. The store must stay open until finish() has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "notehold/lmdb_backend.h"
#include "util/status.h"

namespace tiervale::app {

// The longest line (or message) accepted, newline excluded: the relay's message limit.
inline constexpr size_t kMaxImportLineBytes = 512000;

// The write batch of a store that an import has to itself: a commit per 32768 events
// writes each index page once for many of them (against 16384, half the commits halve
// the time spent committing). A serving relay keeps its smaller batches; an import into
// it is slower, not wrong.
inline constexpr size_t kBulkWriteBatch = 32768;

struct BadInput {
  uint64_t position = 0;  // line number, or the caller's count
  std::string reason;     // one of the refusal reasons below
  std::string detail;     // the check's own message
  std::string excerpt;    // the start of the text (at most kExcerptBytes, "..." when cut)
};

// Refusal reasons, as counted and printed.
inline constexpr const char* kNotJson = "not JSON";
inline constexpr const char* kNotAnEvent = "not an event";
inline constexpr const char* kLineTooLong = "line too long";
inline constexpr const char* kWrongId = "wrong id";
inline constexpr const char* kBadSignature = "bad signature";
inline constexpr const char* kStoreRefused = "refused by the store";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kEphemeral = "ephemeral kind";

struct ImportTally {
  uint64_t read = 0;       // items added
  uint64_t stored = 0;     // saves that are durable
  uint64_t duplicate = 0;  // already stored
  uint64_t replaced = 0;   // older versions: removed for a newer one, or not stored
  uint64_t deleted = 0;    // removed by a deletion request, or not stored since one names it
  uint64_t banned = 0;     // ids on the ban list, not stored
  std::map<std::string, uint64_t> refused;  // by reason
  std::vector<BadInput> firstBad;           // the first few, in input order

  uint64_t refusedTotal() const;
};

// "read N, stored N, duplicate N, replaced N, deleted N, refused N (reason: N, ...),
// banned N".
std::string describeTally(const ImportTally& tally);

class BulkImporter {
 public:
  struct Options {
    unsigned threads = 0;        // verification threads; 0: one per core it may use
    size_t chunkEvents = 4096;   // events verified together
    size_t keepBad = 10;         // bad inputs kept in full
  };
  static constexpr size_t kExcerptBytes = 300;

  BulkImporter(notehold::LMDBBackend& store, Options options);
  ~BulkImporter();  // finish()
  BulkImporter(const BulkImporter&) = delete;
  BulkImporter& operator=(const BulkImporter&) = delete;

  // One JSON object; text longer than kMaxImportLineBytes is refused as "line too long"
  // (a caller reading lines may pass only the first kMaxImportLineBytes + 1 bytes). May
  // block while enough work is under way, so memory stays bounded.
  void addLine(uint64_t position, std::string text);
  // An event already decoded (its id and signature are still checked).
  void addEvent(uint64_t position, nostr::Event event);
  // Verifies and stores what is left and returns once every write is durable: ok, or the
  // error that stopped the import. Later calls return the same.
  util::Status finish();

  ImportTally tally() const;

  struct Item;
  struct Chunk;

 private:
  void add(Item item);
  void dispatchCurrent();
  void storeOldest();
  void submitSave(const nostr::Event& event);
  void refuse(const Item& item);
  // Counts a write as in flight, once fewer than the bounds are.
  void waitForRoom(size_t bytes);
  // Called with mu_ held when a write has completed.
  void completeWrite(size_t bytes);

  notehold::LMDBBackend& store_;
  Options options_;
  const uint64_t maxWritesInFlight_;
  struct Pool;
  std::unique_ptr<Pool> pool_;

  std::unique_ptr<Chunk> current_;
  size_t currentBytes_ = 0;
  std::deque<std::pair<std::unique_ptr<Chunk>, std::future<void>>> verifying_;

  // The store's removals before the import, to count its own.
  const notehold::LMDBBackend::WriterStats removedBefore_;

  mutable std::mutex mu_;
  std::condition_variable progress_;
  uint64_t submitted_ = 0;   // writes handed to the store (feeder only)
  uint64_t completed_ = 0;   // guarded by mu_; completions arrive in submission order
  size_t bytesInFlight_ = 0; // guarded by mu_
  util::Status fatal_;       // guarded by mu_
  ImportTally tally_;        // guarded by mu_
  bool finished_ = false;
};

}  // namespace tiervale::app
