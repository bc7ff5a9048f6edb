#include "app/sync/sync_local.h"

#include <fmt/format.h>

#include "nostr/negentropy.h"

namespace tiervale::app {

namespace neg = nostr::negentropy;

util::Result<std::vector<neg::Item>> localItems(notehold::LMDBBackend& db, const util::Context& ctx,
                                                nostr::Filter filter) {
  bool ownLimit = filter.limit > 0 && static_cast<size_t>(filter.limit) <= kMaxSyncItems;
  if (!ownLimit) filter.limit = static_cast<int64_t>(kMaxSyncItems) + 1;
  auto stream = db.QueryAllEvents(ctx, filter);
  if (!stream.ok()) return stream.status();
  std::vector<neg::Item> items;
  for (neg::Item item; (*stream)->nextItem(item);) {
    if (items.size() == kMaxSyncItems)
      return util::Status::error(fmt::format("more than {} events match the filter", kMaxSyncItems));
    items.push_back(item);
  }
  if (ctx.done()) return util::Status::error("stopped");
  neg::sortItems(items);
  return items;
}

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

Pull pullFrom(notehold::LMDBBackend& db, client::Pool& pool, const util::Context& ctx,
              const std::string& url, bool keepHave) {
  Pull out;
  auto items = localItems(db, ctx, nostr::Filter{});
  if (!items.ok()) {
    out.report.error = items.status();
    return out;
  }
  out.localEvents = items->size();
  BulkImporter importer(db, {});
  uint64_t downloaded = 0;
  client::SyncOptions options;
  options.direction = client::SyncDirection::Down;
  options.keepHave = keepHave;
  client::LocalSide side{[&db](const std::vector<std::string>& ids) { return storedEvents(db, ids); },
                         [&](nostr::Event event) { importer.addEvent(++downloaded, std::move(event)); }};
  out.report = client::syncWithRelay(pool, ctx, url, *items, options, side);
  out.stored = importer.finish();
  out.tally = importer.tally();
  return out;
}

}  // namespace tiervale::app
