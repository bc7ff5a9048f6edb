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

// The pieces every frame shares: the classes of the menu's links, a menu link (boosted:
// only main is replaced), the head with the title and the three scripts, the header with
// the relay's name and description, the footer.
inline constexpr const char* kMenuLinkClasses = "text-gray-600 hover:bg-gray-200 rounded-md px-3 py-2 font-medium";
util::html::Element menuLink(const char* href, const char* label);
util::html::Element pageHead(const Settings& settings);
util::html::Element pageHeader(const Settings& settings);
util::html::Element pageFooter();

// The complete document around content as a visitor who is not logged in gets it: head
// with the three scripts, header with the relay's name and description, navigation with
// the login link, main, footer. Logged-in pages and the join page: member_frame.h.
std::string baseHTML(const Settings& settings, util::html::Element content);

// The invite tree page's content as a visitor who is not logged in sees it: an empty div
// (a replica: the note that it is one), then the tree container with the whole tree. A
// logged-in viewer's is tree_page.h's.
util::html::Element visitorTreePageHTML(const WebDeps& deps, const util::Context& ctx);

// What a visitor who is not a logged-in member sees under members-only reading: a short
// text asking to log in.
util::html::Element membersOnlyPageHTML();
// What a logged-in key that is no member sees there instead: that it is not one, and how
// one joins.
util::html::Element outsiderPageHTML(const std::string& identity);

// The reports page, framed for identity (member_frame.h's pageFrameHTML): the heading and
// the report list (app/web/report_list.h), read from the stream to its end; for a
// viewer with actions also the removal question; on a replica, for a logged-in viewer,
// the note where reports are handled.
std::string reportsPageHTML(const WebDeps& deps, const util::Context& ctx,
                            const std::string& identity, nostr::EventStream& reports);

}  // namespace tiervale::app
