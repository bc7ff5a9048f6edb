#include "app/web/tree_page.h"

#include <fmt/format.h>

#include "app/web/invite_links.h"
#include "app/web/member_frame.h"

namespace tiervale::app {

using util::html::Element;

namespace {

constexpr const char* kInputClasses =
    "min-w-0 flex-1 rounded-md border-0 p-2 text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300 "
    "placeholder:text-gray-400 focus:ring-2 focus:ring-inset focus:ring-indigo-600";

Element inviteForm() {
  Element form("form");
  form.attr("hx-post", "/add-to-whitelist").attr("hx-target", "#tree").attr("data-refusals", "true")
      .attr("_", "on htmx:afterRequest(elt, successful) if successful and elt is I call I.reset()");
  form.add(Element("label").attr("for", "invite-pubkey").cls("block text-sm text-gray-700")
               .text("invite someone by their npub (or hex key)"));
  Element row("div");
  row.cls("flex gap-2");
  row.add(Element("input").attr("id", "invite-pubkey").attr("name", "pubkey").attr("type", "text")
              .attr("placeholder", "npub1...").attr("autocomplete", "off").cls(kInputClasses));
  row.add(Element("button").cls(kButtonClasses).cls("p-2 bg-white hover:bg-gray-50").text("invite"));
  form.add(std::move(row));
  form.add(refusalSlot());
  return form;
}

Element filterBox(const Whitelist& whitelist) {
  Element block("div");
  block.cls("mt-4");
  block.add(memberCount(whitelist));
  block.add(Element("label").attr("for", "tree-filter").cls("block text-sm text-gray-700")
                .text("find a member by name or npub"));
  // A row stays when it or one below it matches, so that a match is seen where it stands.
  block.add(Element("input").attr("id", "tree-filter").attr("type", "search").attr("autocomplete", "off")
                .cls(kInputClasses).cls("w-full")
                .attr("_", "on input set q to my value.trim().toLowerCase() "
                           "for row in <li[data-find]/> in #tree set row.hidden to (q is not '') end "
                           "for row in <li[data-find]/> in #tree "
                           "if q is '' or row.dataset.find.toLowerCase().includes(q) "
                           "set p to row repeat while p set p.hidden to false "
                           "set p to p.parentElement.closest('li') end end end"));
  return block;
}

}  // namespace

Element memberCount(const Whitelist& whitelist) {
  size_t n = membersFromRoot(whitelist).size();
  Element p("p");
  p.attr("id", "member-count").cls("text-sm text-gray-700").text(fmt::format("{} member{}", n, n == 1 ? "" : "s"));
  return p;
}

Element inviteControls(const WebDeps& deps, const relay::HttpRequest& request, const std::string& identity) {
  Element controls("div");
  controls.attr("id", "invite-controls");
  if (deps.whitelist.isMirror() || !deps.whitelist.isPublicKeyInWhitelist(identity)) return controls;
  std::optional<int64_t> left = deps.actions.invitesLeft(identity);
  if (left && *left <= 0) {
    controls.add(Element("p").attr("id", "no-invites-left").attr("tabindex", "-1").cls("text-sm text-gray-700")
                     .text(fmt::format("You have invited {} members, the most one member may: you can neither "
                                       "invite nor make invite links any more.",
                                       deps.settings.MaxInvitesPerPerson)));
    return controls;
  }
  controls.add(inviteForm());
  Element links("div");
  links.cls("mt-2").attr("data-refusals", "true");
  links.add(Element("button").attr("hx-post", "/invite-link").attr("hx-target", "#invite-links")
                .attr("hx-swap", "outerHTML").cls(kButtonClasses).cls("p-2 bg-white hover:bg-gray-50").text("invite link"));
  links.add(refusalSlot());
  links.add(inviteLinksComponent(deps, request, identity, ""));
  controls.add(std::move(links));
  return controls;
}

Element memberTreePageHTML(const WebDeps& deps, const relay::HttpRequest& request, const std::string& identity) {
  Element page("div");
  if (deps.whitelist.isMirror()) page.add(replicaNote(deps.whitelist));
  page.add(inviteControls(deps, request, identity));
  Element tree = inviteTreeFromRoot(deps, request.ctx, identity);
  page.add(filterBox(deps.whitelist));
  page.add(Element("a").attr("href", "#after-tree").cls("sr-only focus:not-sr-only").text("skip past the member list"));
  page.add(Element("div").attr("id", "tree").cls("mt-3").add(std::move(tree)));
  page.add(Element("span").attr("id", "after-tree").attr("tabindex", "-1"));
  if (!deps.whitelist.isMirror()) page.add(removalDialog("/remove-from-whitelist", "pubkey", "#tree"));
  return page;
}

}  // namespace tiervale::app
