// Joining by an invite link (invite_links.h): a newcomer opens it ("/join/CODE") and
// joins with a NIP-07 signer ("/join"). Every change goes through MembershipActions, as
// the relay protocol's does.
//
// Thread-safety: handlers run concurrently on the relay's web pool.
#pragma once

#include <string>
#include <string_view>

#include "app/web/components.h"
#include "relay/http/http.h"

namespace tiervale::app {

inline constexpr std::string_view kJoinPagePrefix = "/join/";

// "/join/CODE": the join page in the common frame, status 200 whatever the code. A valid
// code shows who invited and the "join with your signer" button; any other shows why it
// does not work, and nothing of who made it.
relay::HttpResponse joinPageHandler(const WebDeps& deps, const relay::HttpRequest& request);

// The claim the join page posts (form field code), as the visitor logged in by the login
// cookie its button has just signed: 200 with the outcome's text (welcome, or why not),
// which the page shows.
relay::HttpResponse joinHandler(const WebDeps& deps, const relay::HttpRequest& request);

}  // namespace tiervale::app
