#include "app/web/join.h"

#include <chrono>

#include "app/membership/membership_actions.h"
#include "app/web/login.h"
#include "app/web/member_frame.h"
#include "app/web/pages.h"
#include "relay/http/form.h"
#include "relay/http/service_url.h"

namespace tiervale::app {

using util::html::Element;

namespace {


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

// The relay's WebSocket address for its service URL (http:// or https://, then DOMAIN).
std::string relayAddressOf(const std::string& serviceUrl) {
  if (serviceUrl.starts_with("https://")) return "wss://" + serviceUrl.substr(8);
  if (serviceUrl.starts_with("http://")) return "ws://" + serviceUrl.substr(7);
  return serviceUrl;
}

Element nextSteps(const std::string& relayUrl) {
  Element p("p");
  p.attr("id", "join-next").cls("my-2 font-normal break-words")
      .text("Next: open the invite tree, or add this relay to your Nostr app by its address ")
      .add(Element("code").attr("id", "relay-address").cls("font-mono select-all break-all").text(relayUrl))
      .text(" ")
      .add(copyButton(relayUrl));
  return p;
}

Element joinPageHTML(const WebDeps& deps, const util::Context& ctx, const std::string& code) {
  const Settings& s = deps.settings;
  Element page("div");
  page.cls("p-4");
  page.add(Element("h2").cls("text-xl font-semibold").text("join " + s.RelayName));
  page.add(Element("p").cls("my-2").text(s.RelayDescription));
  CodeCheck check = deps.actions.checkCode(code);
  if (check.outcome != JoinResult::Outcome::Welcome) {
    page.add(Element("p").attr("id", "join-result").cls("my-2 font-semibold")
                 .text(reasonOf(joinReplyText({check.outcome, "", ""}, s.RelayName))));
    return page;
  }
  Profile inviter = deps.sys.lookupProfileBefore(ctx, check.inviter,
                                                 std::chrono::steady_clock::now() + kPageLookupBudget, true);
  page.add(Element("p").cls("my-2").text("invited by ").add(userNameComponent(s, inviter)));
  page.add(Element("button").attr("id", "join-button").attr("_", joinScript(s.Domain, code)).cls(kButtonClasses).cls("p-2 bg-white hover:bg-gray-50")
               .text("join with your signer"));
  page.add(Element("div").attr("id", "join-result").cls("my-2 font-semibold"));
  return page;
}

}  // namespace

relay::HttpResponse joinPageHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  std::string code = request.path.substr(kJoinPagePrefix.size());
  return relay::htmlReply(memberFrameHTML(deps, request.ctx, identity, joinPageHTML(deps, request.ctx, code)));
}

relay::HttpResponse joinHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  if (identity.empty())
    return relay::htmlReply(Element("span").text("your signer's login was not accepted; try again").render());
  JoinResult result = deps.actions.join(identity, relay::formValue(request, "code"), kDoorWeb);
  Element answer("span");
  answer.text(reasonOf(joinReplyText(result, deps.settings.RelayName)));
  std::string body;
  if (result.outcome == JoinResult::Outcome::Welcome || result.outcome == JoinResult::Outcome::AlreadyMember) {
    answer.text(" ").add(Element("a").attr("href", "/").cls("text-blue-500").text("see the invite tree"));
    answer.add(nextSteps(relayAddressOf(request.serviceUrl)));
    // The page's login link and button now stand for a member.
    loginLinkSwap(deps.settings).renderTo(body);
    Element button("button");
    button.attr("id", "join-button").attr("hx-swap-oob", "true").attr("disabled", "disabled")
        .cls(kButtonClasses).cls("p-2 bg-white hover:bg-gray-50").cls("opacity-50").text("joined");
    button.renderTo(body);
  }
  std::string out = answer.render();
  return relay::htmlReply(out + body);
}

}  // namespace tiervale::app
