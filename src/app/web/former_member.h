// The tree page's action on a key that is no longer a member: "delete their events", for
// the root or whoever banned or removed the key (app/moderation/member_events.h,
// deleteFormerMemberEvents), e.g. after a removal that did not ask for it.
//
// Thread-safety: as every handler (app/web/handler.h).
#pragma once

#include "app/web/components.h"
#include "relay/http/http.h"
#include "util/html.h"

namespace tiervale::app {

inline constexpr std::string_view kFormerMemberRoute = "/delete-former-member-events";
inline constexpr std::string_view kFormerMemberField = "former-member";

// The field for a key, the button, and the place its answer goes: shown to members.
util::html::Element formerMemberComponent();

// POST with the field "former-member" (hex or npub): answered with a line saying how many
// events went ("deleted 120 events of npub1..."); refusals 403 "not allowed: ...", 400
// for a key that is a member or no key, 500 with the error's text otherwise.
relay::HttpResponse formerMemberEventsHandler(const WebDeps& deps, const relay::HttpRequest& request);

}  // namespace tiervale::app
