// The local side of a sync over an open LMDBBackend: the (created_at, id) items of the
// events a filter selects, and stored events by id for uploading. Storing what comes
// down is the caller's (an import, through the store's single writer).
//
// Thread-safety: as the store's queries (any thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "nostr/negentropy_codec.h"
#include "notehold/lmdb_backend.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::app {

// The most events one sync reconciles, as the relay's own sessions do.
inline constexpr size_t kMaxSyncItems = 500000;

// Every stored event the filter selects (at most its limit, when it has one), sorted for
// reconciliation. Errors: the store's, or "more than 500000 events match the filter".
util::Result<std::vector<nostr::negentropy::Item>> localItems(notehold::LMDBBackend& db,
                                                              const util::Context& ctx,
                                                              nostr::Filter filter);

// The stored events among ids.
std::vector<nostr::Event> storedEvents(notehold::LMDBBackend& db, const std::vector<std::string>& ids);

// Stores downloaded events as an import stores them: through the store's single writer,
// with the replaceable rules, no membership rule; an event already expired is refused. A
// banned id is counted as banned; any other event the store refuses is counted
// (the first reason kept) and the others go on, so one bad event cannot hold a replica
// back for good. Not thread-safe: one feeder.
class SyncImport {
 public:
  explicit SyncImport(notehold::LMDBBackend& db) : db_(db) {}

  void add(nostr::Event event);

  struct Outcome {
    uint64_t stored = 0;
    uint64_t refused = 0;
    uint64_t banned = 0;       // ids on the ban list, not counted as refused
    std::string firstRefusal;  // the store's reason for the first refused event
  };
  // Everything added is durable once add has returned; this only reports.
  Outcome finish() const { return outcome_; }

 private:
  notehold::LMDBBackend& db_;
  Outcome outcome_;
};

}  // namespace tiervale::app
