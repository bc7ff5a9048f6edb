#include "notehold/store.h"

#include <charconv>

#include "nostr/kinds.h"
#include "util/hex.h"

namespace tiervale::notehold {

const Status ErrDupEvent = Status::error("duplicate: event already exists");

void Store::SaveEventAsync(const nostr::Event& event, WriteCallback done) {
  done(SaveEvent(Context::background(), event));
}

void Store::DeleteEventAsync(const nostr::Event& event, WriteCallback done) {
  done(DeleteEvent(Context::background(), event));
}

Result<std::vector<nostr::Event>> RelayWrapper::QuerySync(const Context& ctx,
                                                          const nostr::Filter& filter) {
  Result<std::unique_ptr<EventStream>> stream = store->QueryEvents(ctx, filter);
  if (!stream.ok()) return Status::wrap("failed to query", stream.status());
  std::vector<nostr::Event> events;
  // Room for at most 500 up front: a limit from a client may be huge.
  events.reserve(filter.limit > 0 && filter.limit < 500 ? static_cast<size_t>(filter.limit) : 500);
  for (nostr::Event e; (*stream)->next(e);) events.push_back(std::move(e));
  return events;
}

namespace {

// The newest stored version in the slot the filter names, if any.
Result<std::optional<nostr::Event>> newestStored(Store& store, const Context& ctx,
                                                 nostr::Filter filter) {
  filter.limit = 1;  // only the first is looked at
  Result<std::unique_ptr<EventStream>> stream = store.QueryEvents(ctx, filter);
  if (!stream.ok()) return stream.status();
  nostr::Event e;
  if (!(*stream)->next(e)) return std::optional<nostr::Event>();
  return std::optional<nostr::Event>(std::move(e));
}

// The replacement step: deletes the stored version when it is older than event (lower
// created_at, or the same created_at and a greater id: the lower id wins a tie).
Status replaceOlder(Store& store, const Context& ctx, const nostr::Event& event,
                    const nostr::Filter& slot, bool parameterized) {
  Result<std::optional<nostr::Event>> stored = newestStored(store, ctx, slot);
  if (!stored.ok())
    return Status::wrap(parameterized ? "failed to query before parameterized replacing"
                                      : "failed to query before replacing",
                        stored.status());
  if (!stored->has_value()) return {};
  const nostr::Event& old = **stored;
  bool older = old.created_at < event.created_at ||
               (old.created_at == event.created_at && old.id > event.id);
  if (!older) return {};
  if (Status s = store.DeleteEvent(ctx, old); !s.ok())
    return Status::wrap(parameterized ? "failed to delete event for parameterized replacing"
                                      : "failed to delete event for replacing",
                        s);
  return {};
}

}  // namespace

Status RelayWrapper::Publish(const Context& ctx, const nostr::Event& event) {
  if (nostr::isEphemeralKind(event.kind)) return {};
  nostr::Filter slot;
  // A query matches authors exactly; the stored versions spell the key in lower case.
  slot.authors = std::vector<std::string>{util::lowerHex(event.pubkey)};
  slot.kinds = std::vector<int64_t>{event.kind};
  Status replaced;
  if (nostr::isReplaceableKind(event.kind)) {
    replaced = replaceOlder(*store, ctx, event, slot, false);
  } else if (nostr::isAddressableKind(event.kind)) {
    if (const nostr::Tag* d = nostr::firstTag(event, "d")) {
      slot.tags["d"] = {(*d)[1]};
      replaced = replaceOlder(*store, ctx, event, slot, true);
    }
  }
  if (!replaced.ok()) return replaced;
  Status saved = store->SaveEvent(ctx, event);
  if (saved.ok() || saved.is(ErrDupEvent)) return {};
  return Status::wrap("failed to save", saved);
}

AddrTagElements GetAddrTagElements(std::string_view value) {
  size_t first = value.find(':');
  if (first == std::string_view::npos) return {};
  size_t second = value.find(':', first + 1);
  if (second == std::string_view::npos || value.find(':', second + 1) != std::string_view::npos)
    return {};
  std::string_view kindText = value.substr(0, first);
  std::string_view keyText = value.substr(first + 1, second - first - 1);
  AddrTagElements out;
  std::string pubkey(33, '\0');
  if (util::hexDecodePrefix(keyText, reinterpret_cast<uint8_t*>(pubkey.data()), 33) != 32) return {};
  pubkey.resize(32);
  // Digits only: from_chars would also stop early at a non-digit, so the whole text must
  // be consumed.
  uint16_t kind = 0;
  auto [end, ec] = std::from_chars(kindText.data(), kindText.data() + kindText.size(), kind);
  if (kindText.empty() || ec != std::errc() || end != kindText.data() + kindText.size()) return {};
  out.kind = kind;
  out.pubkey = std::move(pubkey);
  out.identifier = std::string(value.substr(second + 1));
  return out;
}

}  // namespace tiervale::notehold
