#include "app/web/former_member.h"

#include <fmt/format.h>

#include "app/moderation/member_events.h"
#include "app/web/login.h"
#include "app/web/member_frame.h"
#include "nostr/crypto.h"
#include "nostr/nip19.h"
#include "relay/http/form.h"
#include "util/hex.h"

namespace tiervale::app {

using util::html::Element;

// A field and a button rather than a form: the page's one form is the invitation.
Element formerMemberComponent() {
  Element row("div");
  row.cls("flex mt-6");
  row.add(Element("input")
              .attr("name", std::string(kFormerMemberField))
              .attr("id", std::string(kFormerMemberField))
              .attr("type", "text")
              .attr("placeholder", "npub1... of a former member")
              .cls("w-96 rounded-md border-0 p-2 text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300 "
                   "placeholder:text-gray-400"));
  row.add(Element("button")
              .attr("hx-post", std::string(kFormerMemberRoute))
              .attr("hx-include", "#" + std::string(kFormerMemberField))
              .attr("hx-target", "#former-member-note")
              .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300 "
                   "ml-2 p-2 bg-red-100 hover:bg-red-300")
              .text("delete their events"));
  Element block("div");
  block.attr("data-refusals", "true");
  block.add(std::move(row));
  block.add(refusalSlot());
  block.add(Element("p").attr("id", "former-member-note").cls("p-2 text-sm text-gray-600"));
  return block;
}

relay::HttpResponse formerMemberEventsHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  std::string field = relay::formValue(request, kFormerMemberField);
  std::string key = util::lowerHex(nostr::decodeNpub(field).value_or(field));
  if (!nostr::isValidPublicKey(key)) return relay::errorReply(400, "pubkey invalid: " + field);
  auto deleted = deleteFormerMemberEvents(deps.moderator, identity, key, kDoorWeb);
  if (deleted.status().is(ErrStillMember)) return relay::errorReply(400, "that key is a member: remove it first");
  if (!deleted.ok())
    return relay::errorReply(isNotAllowed(deleted.status()) ? 403 : 500, deleted.status().message());
  uint64_t n = deleted->events.deleted;
  std::string text = fmt::format("deleted {} event{} of {}", n, n == 1 ? "" : "s",
                                 nostr::encodeNpub(key).value_or(key));
  if (!deleted->events.error.ok()) text += "; the deletion stopped: " + deleted->events.error.message();
  std::string body;
  Element("span").text(text).renderTo(body);
  return relay::htmlReply(body);
}

}  // namespace tiervale::app
