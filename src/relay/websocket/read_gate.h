// Who may read: the reader rules over a connection's authenticated key. Every way of
// reading stored or live events asks here first: a REQ (client_messages.cpp), a NEG-OPEN
// (negentropy_messages.cpp) and the live delivery (subscriptions.cpp).
//
// Thread-safety: as the rules and WsSession::authenticated; any thread.
#pragma once

#include <optional>
#include <string>

namespace tiervale::relay {

class WsSession;

// The reply text refusing conn its reads now: the first reader rule's rejection under the
// prefixing rule with "restricted" ("restricted: no reason" for an empty message); nullopt
// when every rule admits, and at once when none is installed. A text beginning
// "auth-required:" is to follow an AUTH message (asksForAuth, filter_narrowing.h).
std::optional<std::string> readRefusal(const WsSession& conn);

}  // namespace tiervale::relay
