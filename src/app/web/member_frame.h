// The frame of the pages a logged-in member sees and of the join page: the document's
// language (PAGE_LANG), a skip link, the viewer named in the menu, a login link that keeps
// its cookie for the whole site and says when no signer is there, and the one place that
// shows what the server answered when it refused an action. A visitor's other pages keep
// the frame of pages.h as it always was.
//
// Refusals: an element with the attribute data-refusals holds, as a direct child, an
// output element; a refused htmx request from inside it has the server's text put there
// (a 404 also takes the rest of the element away: what it showed is gone). A request from
// outside any such element has its refusal shown under the menu. A 404 to the removal
// question stands for the item that opened it, which is gone: the question closes and the
// item gives the reason.
//
// Thread-safety: as the components (app/web/components.h).
#pragma once

#include <string>

#include "app/web/components.h"
#include "util/context.h"
#include "util/html.h"

namespace tiervale::app {

// The framed document for identity ("" on the join page before a login).
std::string memberFrameHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                            util::html::Element content);

// The frame a page gets: memberFrameHTML for a logged-in identity, else pages.h's baseHTML.
std::string pageFrameHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                          util::html::Element content);

// The menu's login link as memberFrameHTML writes it, with hx-swap-oob set: an answer that
// logs its viewer in carries it so the menu reads "logout" without a reload.
util::html::Element loginLinkSwap(const Settings& settings);

// A button that copies text to the clipboard, then reads "copied".
util::html::Element copyButton(const std::string& text);

// The place a refusal goes inside a data-refusals element.
util::html::Element refusalSlot();

// The web address of the primary a replica follows (its ws:// or wss:// URL as http:// or
// https://), and the sentence a replica's pages show instead of their actions.
std::string primaryPageUrl(const std::string& relayUrl);
util::html::Element replicaNote(const Whitelist& whitelist);

}  // namespace tiervale::app
