// The local side of a sync over an open LMDBBackend: the (created_at, id) items of the
// events a filter selects, stored events by id for uploading, and one pull of what the
// store lacks from a relay.
//
// Thread-safety: as the store's queries (any thread); a pull runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/tools/event_import.h"
#include "client/pool.h"
#include "client/relay_sync.h"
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

// One pull from a relay: the reconciliation of every stored event with it (direction
// down), what the store lacks downloaded and stored through the bulk importer (verified,
// replaceable rules applied, no membership rule, banned ids skipped; tools/event_import.h),
// so a round's events are committed in a few write transactions instead of one durable
// save each. An event the importer refuses is counted (the first reason kept) and the
// others go on, so one bad event cannot hold a replica back for good (an expired event
// is one).
struct Pull {
  client::SyncReport report;  // report.haveIds filled when keepHave
  ImportTally tally;
  util::Status stored;        // the importer's error, which stopped the storing
  size_t localEvents = 0;     // events reconciled from this side
};
Pull pullFrom(notehold::LMDBBackend& db, client::Pool& pool, const util::Context& ctx,
              const std::string& url, bool keepHave);

}  // namespace tiervale::app
