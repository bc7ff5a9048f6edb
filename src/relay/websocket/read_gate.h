// Who may read: the reader rules over a connection's authenticated key, and the audience
// rules over each event. Every way of reading stored or live events asks here: a REQ
// (client_messages.cpp), a NEG-OPEN (negentropy_messages.cpp) and the live delivery
// (subscriptions.cpp).
//
// Thread-safety: as the rules and WsSession::authenticated; any thread.
#pragma once

#include <optional>
#include <string>

#include "nostr/event.h"
#include "relay/relay_config.h"

namespace tiervale::relay {

class WsSession;

// The reply text refusing conn its reads now: the first reader rule's rejection under the
// prefixing rule with "restricted" ("restricted: no reason" for an empty message); nullopt
// when every rule admits, and at once when none is installed. A text beginning
// "auth-required:" is to follow an AUTH message (asksForAuth, filter_narrowing.h).
std::optional<std::string> readRefusal(const WsSession& conn);

// Whether any audience rule restricts event: asked once per event, so that an event no
// rule restricts costs no reader anything more.
bool audienceRestricts(const RelayConfig& config, const nostr::Event& event);

// Whether the reader authenticated as key ("" before AUTH) may read event: every audience
// rule that restricts it lets key read it.
bool audienceAdmits(const RelayConfig& config, const nostr::Event& event, const std::string& key);

}  // namespace tiervale::relay
