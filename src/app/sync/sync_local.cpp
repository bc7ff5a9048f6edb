/*
 * Connects a sync to the local store in both directions: stored events become sorted items or are
 * read back by id, and downloaded events are published one by one and tallied.
 */
#include "app/sync/sync_local.h"

#include <fmt/format.h>

#include "nostr/expiration.h"
#include "nostr/negentropy.h"

namespace tiervale::app {

namespace neg = nostr::negentropy;

util::Result<std::vector<neg::Item>> localItems(notehold::LMDBBackend& db, const util::Context& ctx,
                                                nostr::Filter filter) {
  // A filter's own limit from 1 to 500000 stands. Otherwise 500001 is asked for, so that one event
  // too many shows up as an error instead of a silently cut list.
  bool ownLimit = filter.limit > 0 && static_cast<size_t>(filter.limit) <= kMaxSyncItems;
  if (!ownLimit) filter.limit = static_cast<int64_t>(kMaxSyncItems) + 1;
  auto stream = db.QueryAllEvents(ctx, filter);
  if (!stream.ok()) return stream.status();
  std::vector<neg::Item> items;
  for (nostr::Event event; (*stream)->next(event);) {
    if (items.size() == kMaxSyncItems)
      return util::Status::error(fmt::format("more than {} events match the filter", kMaxSyncItems));
    items.push_back(neg::itemOf(event));
  }
  // A cancelled query may have ended early, and events absent from the list would look as if the
  // store lacked them.
  if (ctx.done()) return util::Status::error("stopped");
  neg::sortItems(items);
  return items;
}

// A failed query gives an empty result, with no error for the caller to see.
std::vector<nostr::Event> storedEvents(notehold::LMDBBackend& db, const std::vector<std::string>& ids) {
  nostr::Filter byId;
  byId.ids = ids;
  byId.limit = static_cast<int64_t>(ids.size());
  std::vector<nostr::Event> events;
  auto stream = db.QueryAllEvents(util::Context::background(), byId);
  if (!stream.ok()) return events;
  for (nostr::Event event; (*stream)->next(event);) events.push_back(std::move(event));
  return events;
}

}  // namespace tiervale::app

namespace tiervale::app {

void SyncImport::add(nostr::Event event) {
  // Refused as publishing refuses it: stored, it would only be swept, and fetched again at
  // the next round from a relay that still serves it.
  util::Status s = nostr::expiredNow(event)
                       ? util::Status::error("this event has expired")
                       : notehold::RelayWrapper{&db_}.Publish(util::Context::background(), event);
  if (s.ok()) {
    outcome_.stored++;
    return;
  }
  // Tested before the general count, so a banned id never supplies firstRefusal.
  if (s.is(notehold::ErrBannedEvent)) {
    outcome_.banned++;
    return;
  }
  if (outcome_.refused++ == 0) outcome_.firstRefusal = s.message();
}

}  // namespace tiervale::app
