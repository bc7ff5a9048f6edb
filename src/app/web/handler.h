// The web interface's routes: the invite tree page, the invite and remove actions and
// the reports page. Every handler reads the visitor's identity from the login cookie
// first; failures are answered with relay::errorReply.
//
// Thread-safety: handlers run concurrently on the relay's worker pool.
#pragma once

#include "app/web/components.h"
#include "relay/http/http.h"

namespace tiervale::app {

// The full invite tree page, for "/" and every path no other route claims. Under
// members-only reading, a visitor who is not a logged-in member gets the frame around
// membersOnlyPageHTML instead (status 200), here and on the reports page.
relay::HttpResponse inviteTreeHandler(const WebDeps& deps, const relay::HttpRequest& request);
// Invites the form field pubkey (through MembershipActions::invite) (an npub or a hex key): 403 "cannot invite more than %d"
// over the quota (never for the root), 500 "failed to add to whitelist: ..." when the
// membership refuses; else the whole tree list, #member-count (out of band), and when
// that was the inviter's last invitation also #invite-controls (out of band) saying so.
relay::HttpResponse addToWhitelistHandler(const WebDeps& deps, const relay::HttpRequest& request);
// Removes the form field pubkey (a hex key) with its subtree (app/moderation/
// member_events.h), with the field "delete-events" also every stored event of the removed
// keys: 404 "failed to remove from whitelist: this key is no longer a member" for a key
// already gone, 500 "failed to remove from whitelist: ..." when the membership refuses; else the
// whole tree list with what the removal did (removalNotice) where the member's row was,
// and #member-count (out of band).
relay::HttpResponse removeFromWhitelistHandler(const WebDeps& deps, const relay::HttpRequest& request);
// The newest reports, stale ones cleared: 500 "failed to query reports: ..." when the
// store query fails.
relay::HttpResponse reportsViewerHandler(const WebDeps& deps, const relay::HttpRequest& request);

// True for a request another site made the browser send: Sec-Fetch-Site "cross-site", or
// an Origin present whose host is neither the request's Host nor its X-Forwarded-Host.
// The membership and moderation actions refuse such requests with 403, since they act on
// the strength of the login cookie alone.
bool isCrossSiteRequest(const relay::HttpRequest& request);

// Registers "/add-to-whitelist", "/remove-from-whitelist", "/invite-link",
// "/withdraw-invite-link", "/join", the
// moderation actions "/reports/delete-event", "/reports/remove-member" and
// "/reports/dismiss" (app/web/moderation_handlers.h), "/reports", "/" (which also answers
// "/join/CODE", join.h) and the embedded scripts. The referenced objects must outlive the
// router. The membership and moderation actions refuse cross-site requests. Every HTML
// answer carries the pages' Content-Security-Policy and X-Frame-Options DENY.
void registerWebRoutes(relay::Router& router, WebDeps deps);

}  // namespace tiervale::app
