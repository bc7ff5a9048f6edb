/*
 * Serves the invite flow from both ends: inviteLinkHandler issues a code and shows it both bare
 * and as a link, joinPageHandler renders the page behind that link, and joinHandler answers the
 * claim posted from it. The code travels in the link's path, then in the button's script, then as
 * a form field. The script has to store the login cookie before it posts, because joinHandler
 * knows the newcomer by that cookie alone. Refusals on the page and in the answer are worded by
 * the same two calls, joinReplyText and then reasonOf.
 */
#include "app/web/join.h"

#include <chrono>

#include "app/membership/membership_actions.h"
#include "app/web/login.h"
#include "app/web/pages.h"
#include "relay/http/form.h"
#include "relay/http/service_url.h"

namespace tiervale::app {

using util::html::Element;

namespace {

constexpr const char* kButtonClasses =
    "rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300 "
    "p-2 bg-white hover:bg-gray-50";

// The reason a join text gives, without its machine-readable prefix.
std::string reasonOf(const std::string& reply) {
  // Only the first ": " counts, so "blocked: a: b" gives "a: b"; a text without one is returned
  // whole.
  size_t colon = reply.find(": ");
  return colon == std::string::npos ? reply : reply.substr(colon + 2);
}

// The button's script: without a signer it says where to get one; with one it signs a
// login as the login link does, keeps it as the login cookie (for the whole site, not only
// under /join), and posts the claim, whose
// answer replaces #join-result. code is one of the relay's own (URL-safe characters).
std::string joinScript(const std::string& domain, const std::string& code) {
  // The steps are chained because signing is asynchronous: the post must not leave before the
  // cookie holds the signed event. created_at is in whole seconds, the unit getLoggedUser
  // compares.
  return "on click if window.nostr is undefined remove .hidden from #no-signer "
         "otherwise get window.nostr.signEvent({created_at: Math.round(Date.now()/1000), kind: 27235, "
         "tags: [['domain', \"" + domain + "\"]], content: ''}) then get JSON.stringify(it) then "
         "set cookies['nip98'] to {value: it, path: '/'} then call htmx.ajax('POST', '/join', {target: '#join-result', "
         "values: {code: '" + code + "'}}) end";
}

Element joinPageHTML(const WebDeps& deps, const util::Context& ctx, const std::string& code) {
  const Settings& s = deps.settings;
  Element page("div");
  page.cls("p-4");
  page.add(Element("h2").cls("text-xl font-semibold").text("join " + s.RelayName));
  page.add(Element("p").cls("my-2").text(s.RelayDescription));
  // This check only decides what the page shows. The claim goes through join later, with an
  // outcome of its own, so a code that looked good here can still be refused there.
  CodeCheck check = deps.actions.checkCode(code);
  if (check.outcome != JoinResult::Outcome::Welcome) {
    // The name fields are passed empty so that the text cannot reveal an inviter. Returning here
    // also keeps the id join-result unique, as the empty div below is not added.
    page.add(Element("p").attr("id", "join-result").cls("my-2 font-semibold")
                 .text(reasonOf(joinReplyText({check.outcome, "", ""}, s.RelayName))));
    return page;
  }
  // The lookup gets a deadline of kPageLookupBudget from now, so a slow profile source cannot hold
  // the page back for long.
  Profile inviter = deps.sys.lookupProfileBefore(ctx, check.inviter,
                                                 std::chrono::steady_clock::now() + kPageLookupBudget, true);
  page.add(Element("p").cls("my-2").text("invited by ").add(userNameComponent(s, inviter)));
  page.add(Element("button").attr("_", joinScript(s.Domain, code)).cls(kButtonClasses).text("join with your signer"));
  page.add(Element("p")
               .attr("id", "no-signer")
               .cls("hidden my-2")
               .text("Joining needs a Nostr signer in your browser (a NIP-07 extension such as nos2x or "
                     "Alby): install one, make or import your key in it, and reload this page."));
  // Starts empty as the target of the script's post. htmx replaces the content and not the div, so
  // a second try still finds it.
  page.add(Element("div").attr("id", "join-result").cls("my-2 font-semibold"));
  return page;
}

}  // namespace

std::string inviteLinkFor(const relay::HttpRequest& request, const std::string& code) {
  return request.serviceUrl + std::string(kJoinPagePrefix) + code;
}

relay::HttpResponse inviteLinkHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  auto code = deps.actions.issueCode(identity, kDoorWeb);
  // The two refusals a member can understand are picked out first; after them, a failed status is
  // the server's own trouble and becomes a 500.
  if (code.status().is(ErrNotMember)) return relay::errorReply(403, "you are not a member of this relay");
  if (code.status().is(ErrNoInvitesLeft)) return relay::errorReply(403, "you have no invites left");
  if (!code.ok()) return relay::errorReply(500, "failed to make an invite code: " + code.status().message());
  const std::string link = inviteLinkFor(request, *code);
  Element shown("div");
  shown.cls("mt-2");
  shown.add(Element("p").text("invite link: ").add(
      Element("a").attr("href", link).attr("id", "invite-link-url").cls("font-mono text-blue-500").text(link)));
  shown.add(Element("p").text("code for Nostr apps: ").add(
      Element("span").attr("id", "invite-code").cls("font-mono select-all").text(*code)));
  return relay::htmlReply(shown.render());
}

relay::HttpResponse joinPageHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  // Relies on the path starting with the prefix that inviteLinkFor writes: "/join/abc" leaves
  // "abc", and "/join/" alone leaves an empty code for checkCode to judge.
  std::string code = request.path.substr(kJoinPagePrefix.size());
  return relay::htmlReply(baseHTML(deps.settings, identity, joinPageHTML(deps, request.ctx, code)));
}

relay::HttpResponse joinHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  // Answered with 200 and not an error status, since htmx by default does not swap error responses
  // into the page and the visitor would see nothing.
  if (identity.empty())
    return relay::htmlReply(Element("span").text("your signer's login was not accepted; try again").render());
  JoinResult result = deps.actions.join(identity, relay::formValue(request, "code"), kDoorWeb);
  Element answer("span");
  answer.text(reasonOf(joinReplyText(result, deps.settings.RelayName)));
  if (result.outcome == JoinResult::Outcome::Welcome || result.outcome == JoinResult::Outcome::AlreadyMember)
    answer.text(" ").add(Element("a").attr("href", "/").cls("text-blue-500").text("see the invite tree"));
  return relay::htmlReply(answer.render());
}

}  // namespace tiervale::app
