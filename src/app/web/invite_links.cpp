#include "app/web/invite_links.h"

#include <fmt/format.h>


#include "app/membership/membership_actions.h"
#include "app/web/join.h"
#include "app/web/login.h"
#include "app/web/member_frame.h"
#include "nostr/json_write.h"
#include "util/unix_time.h"
#include "relay/http/form.h"

namespace tiervale::app {

using util::html::Element;

namespace {



Element linkEntry(const relay::HttpRequest& request, const InviteCode& code, bool fresh) {
  const std::string link = inviteLinkFor(request, code.code);
  Element entry("div");
  entry.cls("my-2 rounded-md border border-gray-300 p-2").attr("data-refusals", "true");
  Element a("a");
  a.attr("href", link).cls("block font-mono text-sm text-blue-600 break-all").text(link);
  if (fresh) a.attr("id", "invite-link-url");
  entry.add(std::move(a));
  Element code_("span");
  code_.cls("font-mono select-all break-all").text(code.code);
  if (fresh) code_.attr("id", "invite-code");
  entry.add(Element("p").cls("text-xs text-gray-600").text("code for Nostr apps: ").add(std::move(code_)));
  entry.add(Element("p").cls("text-sm").text("works once, until " + util::utcMinuteText(code.expiresAt)));
  Element buttons("div");
  buttons.cls("mt-1 flex gap-2");
  buttons.add(copyButton(link));
  std::string vals = "{\"code\": ";
  nostr::appendWireString(vals, code.code);
  vals += "}";
  buttons.add(Element("button").attr("type", "button").attr("hx-post", "/withdraw-invite-link")
                  .attr("hx-vals", vals).attr("hx-target", "#invite-links").attr("hx-swap", "outerHTML").cls(kButtonClasses).cls("px-2 bg-white hover:bg-gray-50")
                  .attr("aria-label", "withdraw the link " + link).text("withdraw"));
  entry.add(std::move(buttons));
  entry.add(refusalSlot());
  return entry;
}

relay::HttpResponse linksReply(const WebDeps& deps, const relay::HttpRequest& request,
                               const std::string& identity, const std::string& fresh) {
  return relay::htmlReply(inviteLinksComponent(deps, request, identity, fresh).render());
}

}  // namespace

std::string inviteLinkFor(const relay::HttpRequest& request, const std::string& code) {
  return request.serviceUrl + std::string(kJoinPagePrefix) + code;
}

std::string durationText(int64_t seconds) {
  auto unit = [](int64_t n, const char* name) { return fmt::format("{} {}{}", n, name, n == 1 ? "" : "s"); };
  if (seconds % 86400 == 0) return unit(seconds / 86400, "day");
  if (seconds % 3600 == 0) return unit(seconds / 3600, "hour");
  if (seconds % 60 == 0) return unit(seconds / 60, "minute");
  return unit(seconds, "second");
}

Element inviteLinksComponent(const WebDeps& deps, const relay::HttpRequest& request, const std::string& identity,
                             const std::string& fresh) {
  Element block("div");
  block.attr("id", "invite-links");
  std::vector<InviteCode> held = deps.actions.heldCodes(identity);
  if (held.empty()) return block;
  block.add(Element("p").cls("mt-2 text-sm text-gray-700").text(
      fmt::format("Your unused invite links. Each works once, for {} from when it was made; "
                  "withdraw one you no longer mean to give.",
                  durationText(deps.settings.InviteCodeMaxAge))));
  // The fresh one first, then the others newest first.
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    if (it->code == fresh) block.add(linkEntry(request, *it, true));
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    if (it->code != fresh) block.add(linkEntry(request, *it, false));
  return block;
}

relay::HttpResponse inviteLinkHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  auto code = deps.actions.issueCode(identity, kDoorWeb);
  if (code.status().is(ErrNotMember)) return relay::errorReply(403, "you are not a member of this relay");
  if (code.status().is(ErrNoInvitesLeft)) return relay::errorReply(403, "you have no invites left");
  if (!code.ok()) return relay::errorReply(500, "failed to make an invite code: " + code.status().message());
  return linksReply(deps, request, identity, *code);
}

relay::HttpResponse withdrawInviteLinkHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  util::Status st = deps.actions.withdrawCode(identity, relay::formValue(request, "code"), kDoorWeb);
  if (st.is(ErrUnknownCode)) return relay::errorReply(404, "no such invite link");
  if (!st.ok()) return relay::errorReply(500, "failed to withdraw the invite link: " + st.message());
  return linksReply(deps, request, identity, "");
}

}  // namespace tiervale::app
