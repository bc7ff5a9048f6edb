/*
 * Defines the error values that callers compare statuses with, the blocking fallbacks for
 * asynchronous writes, the adapter that lets a store act like a relay, and the address parser. The
 * adapter drains a query's stream into a vector, and on a save it folds the duplicate error into
 * success. The parser touches no store and signals failure by an empty pubkey.
 */
#include "notehold/store.h"

#include <charconv>

#include "nostr/kinds.h"
#include "util/hex.h"

namespace tiervale::notehold {

const Status ErrDupEvent = Status::error("duplicate: event already exists");
const Status ErrReplaced = Status::error("replaced: have newer event");
const Status ErrDeleted = Status::error("deleted: user requested deletion");

// The default runs done before it returns, on the caller's own thread, so a caller must not hold a
// lock that done also takes.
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

Status RelayWrapper::Publish(const Context& ctx, const nostr::Event& event) {
  if (nostr::isEphemeralKind(event.kind)) return {};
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
  // The spare 33rd byte lets an overlong key show as a count of 33; with room for 32 it could not
  // be told from an exact one.
  std::string pubkey(33, '\0');
  if (util::hexDecodePrefix(keyText, reinterpret_cast<uint8_t*>(pubkey.data()), 33) != 32) return {};
  pubkey.resize(32);
  // Digits only: from_chars would also stop early at a non-digit, so the whole text must
  // be consumed.
  uint16_t kind = 0;
  auto [end, ec] = std::from_chars(kindText.data(), kindText.data() + kindText.size(), kind);
  // A kind above 65535 is reported through ec, so "65536" is refused, not wrapped to 0.
  if (kindText.empty() || ec != std::errc() || end != kindText.data() + kindText.size()) return {};
  out.kind = kind;
  out.pubkey = std::move(pubkey);
  out.identifier = std::string(value.substr(second + 1));
  return out;
}

}  // namespace tiervale::notehold
