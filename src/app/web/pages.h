// Whole pages: the common frame and the contents of the invite tree page and the reports
// page.
//
// Thread-safety: as the components (app/web/components.h).
#pragma once

#include <string>

#include "app/web/components.h"
#include "nostr/event_stream.h"
#include "util/context.h"
#include "util/html.h"

namespace tiervale::app {

// The Content-Security-Policy of every page: scripts from the relay's own origin and from
// the configured script addresses that lie elsewhere (an address with characters that
// cannot stand in the policy is left out, so its script is refused), styles also inline
// (Tailwind and htmx add style elements), and no framing by any site.
std::string contentSecurityPolicy(const Settings& settings);

// The complete document around content: head with the three scripts, header with the
// relay's name and description, navigation with the login/logout link (which reads
// "login" unless identity, the visitor's, is not empty), main, footer.
std::string baseHTML(const Settings& settings, const std::string& identity,
                     util::html::Element content);

// The invite tree page's content: the invite form when identity may invite (else an empty
// div), then the tree container with the whole tree.
util::html::Element inviteTreePageHTML(const WebDeps& deps, const util::Context& ctx,
                                       const std::string& identity);

// What a visitor who is not a logged-in member sees under members-only reading: a short
// text asking to log in.
util::html::Element membersOnlyPageHTML();

// The reports page, framed for identity: the heading and the report list
// (app/web/report_list.h), read from the stream to its end.
std::string reportsPageHTML(const WebDeps& deps, const util::Context& ctx,
                            const std::string& identity, nostr::EventStream& reports);

}  // namespace tiervale::app
