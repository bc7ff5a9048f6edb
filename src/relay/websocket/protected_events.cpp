#include "relay/websocket/protected_events.h"

#include "nostr/json_read.h"

namespace tiervale::relay {
namespace {

bool isRepostKind(int64_t kind) { return kind == 6 || kind == 16; }

// The key that must have authenticated for this one protected event.
std::optional<std::string> refusalFor(std::string_view author, std::string_view authenticatedKey) {
  if (authenticatedKey.empty()) return std::string(kProtectedNeedsAuth);
  if (authenticatedKey != author) return std::string(kProtectedNotAuthor);
  return std::nullopt;
}

}  // namespace

bool isProtectedEvent(const nostr::Event& event) {
  for (const nostr::Tag& tag : event.tags)
    if (!tag.empty() && tag[0] == "-") return true;
  return false;
}

std::optional<std::string> protectedEventRefusal(const nostr::Event& event,
                                                 std::string_view authenticatedKey) {
  if (isProtectedEvent(event))
    if (auto refusal = refusalFor(event.pubkey, authenticatedKey)) return refusal;
  // Only a repost's content is parsed, and only when it may hold an object.
  if (!isRepostKind(event.kind) || event.content.find('{') == std::string::npos)
    return std::nullopt;
  util::Result<nostr::Event> embedded = nostr::parseEvent(event.content);
  if (!embedded.ok() || !isProtectedEvent(*embedded)) return std::nullopt;
  return refusalFor(embedded->pubkey, authenticatedKey);
}

}  // namespace tiervale::relay
