// The invite tree page as a logged-in viewer sees it: who may invite gets the invite form
// and the invite links (or, once its invitations are used up, a line saying so); then the
// member count, a filter box, a skip link past the list, the tree, and the removal
// question. A read replica shows none of the actions, only where they are taken.
//
// Thread-safety: as the components (app/web/components.h).
#pragma once

#include <string>

#include "app/web/components.h"
#include "relay/http/http.h"
#include "util/html.h"

namespace tiervale::app {

// div#invite-controls for identity: the form and the links for a member with invites left
// (the root always), the reason for a member with none, empty for anyone else.
util::html::Element inviteControls(const WebDeps& deps, const relay::HttpRequest& request,
                                   const std::string& identity);

// p#member-count: how many members the tree holds.
util::html::Element memberCount(const Whitelist& whitelist);

// The page's content for the logged-in identity.
util::html::Element memberTreePageHTML(const WebDeps& deps, const relay::HttpRequest& request,
                                       const std::string& identity);

}  // namespace tiervale::app
