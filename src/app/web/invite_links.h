// Invite links: a member makes one on the tree page ("/invite-link"), sees the ones it
// still holds, copies one, or withdraws one ("/withdraw-invite-link"); a newcomer opens it
// ("/join/CODE", join.h). Every change goes through MembershipActions.
//
// Thread-safety: handlers run concurrently on the relay's web pool.
#pragma once

#include <string>

#include "app/web/components.h"
#include "relay/http/http.h"

namespace tiervale::app {

// The address a code is shared as: the relay's service URL (its scheme, "://", DOMAIN),
// "/join/", the code.
std::string inviteLinkFor(const relay::HttpRequest& request, const std::string& code);

// How long a link works, as the pages say it: "7 days", "1 hour", "90 seconds".
std::string durationText(int64_t seconds);

// The div#invite-links: identity's unused links, newest first, each with when it stops
// working, a copy button and a withdraw button; the one whose code is fresh carries the
// ids invite-link-url and invite-code. Empty when it holds none.
util::html::Element inviteLinksComponent(const WebDeps& deps, const relay::HttpRequest& request,
                                         const std::string& identity, const std::string& fresh);

// Makes (or hands again) an invite code for the logged-in member and answers #invite-links
// (which it replaces) with it shown first. 403 "you are not a member of this relay" or "you
// have no invites left"; 500 "failed to make an invite code: ..." when it cannot be
// stored.
relay::HttpResponse inviteLinkHandler(const WebDeps& deps, const relay::HttpRequest& request);

// Withdraws the logged-in member's link of the form field code and answers #invite-links. 404 "no such invite link" when the member holds no such code (used,
// expired, withdrawn, or another's); 500 "failed to withdraw the invite link: ...".
relay::HttpResponse withdrawInviteLinkHandler(const WebDeps& deps, const relay::HttpRequest& request);

}  // namespace tiervale::app
