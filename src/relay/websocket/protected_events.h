// Protected events (NIP-70): an event carrying the tag ["-"] may be published only by its
// author, over a connection that has authenticated (NIP-42) as that key. A repost (kind 6
// or 16) whose content embeds a protected event counts as publishing the embedded one.
//
// The check is made for every published event right after its id and signature, before
// any event rule; events the operator's tools store (import, sync) are not checked.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.h"

namespace tiervale::relay {

inline constexpr std::string_view kProtectedNeedsAuth =
    "auth-required: this event may only be published by its author";
inline constexpr std::string_view kProtectedNotAuthor =
    "restricted: this event may only be published by its author";

// Whether the event carries a tag whose first element is "-".
bool isProtectedEvent(const nostr::Event& event);

// The reply refusing event from a connection authenticated as authenticatedKey ("" when
// it has not authenticated), or nullopt when it may be published: kProtectedNeedsAuth
// without authentication, kProtectedNotAuthor when the key is not the author of the
// protected event (the event itself, or the one a repost embeds). A repost whose content
// is not an event embeds nothing.
std::optional<std::string> protectedEventRefusal(const nostr::Event& event,
                                                 std::string_view authenticatedKey);

}  // namespace tiervale::relay
