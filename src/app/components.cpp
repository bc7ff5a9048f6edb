/*
 * Builds the HTML of the invite tree as nested lists. A list holds one row per invited member, and
 * a row holds the member's name, a remove button where the viewer may use one, and the list of
 * those the member invited, so the two builders call each other until someone has invited nobody.
 * Drawing from the root first walks the whole tree to ask for all profiles together, before the
 * rows look them up one by one.
 */
#include "app/components.h"

#include <unordered_set>
#include <vector>

#include "nostr/json_write.h"
#include "nostr/nip19.h"

namespace tiervale::app {

using util::html::Element;

Element inviteTreeComponent(const WebDeps& deps, const util::Context& ctx,
                            const std::string& inviter, const std::string& identity) {
  Element list("ul");
  for (const std::string& key : deps.whitelist.invitedBy(inviter)) {
    // A hand-edited file can name the empty key as its own inviter; it would list itself
    // without end.
    if (key == inviter) continue;
    Profile profile = deps.sys.lookupProfileAndStore(ctx, key);
    list.add(userRowComponent(deps, ctx, identity, profile));
  }
  return list;
}

Element inviteTreeFromRoot(const WebDeps& deps, const util::Context& ctx,
                           const std::string& identity) {
  std::vector<std::string> members;
  std::vector<std::string> level = deps.whitelist.invitedBy("");
  std::unordered_set<std::string> seen;
  while (!level.empty()) {
    std::vector<std::string> below;
    for (std::string& key : level) {
      // A key already met is not expanded again, so an entry that leads back to itself cannot keep
      // the walk going.
      if (!seen.insert(key).second) continue;
      for (std::string& child : deps.whitelist.invitedBy(key)) below.push_back(std::move(child));
      // Moved only now, because invitedBy above still had to read the key.
      members.push_back(std::move(key));
    }
    level = std::move(below);
  }
  deps.sys.prefetchProfilesAndStore(ctx, members);
  return inviteTreeComponent(deps, ctx, "", identity);
}

Element userRowComponent(const WebDeps& deps, const util::Context& ctx,
                         const std::string& identity, const Profile& profile) {
  Element row("li");
  row.cls("ml-6");
  row.add(userNameComponent(deps.settings, profile));
  // The viewer gets the button only for members below it in the tree, at any depth.
  if (deps.whitelist.isAncestorOf(identity, profile.pubkey)) {
    // hx-vals is parsed as JSON, so the key is written as an escaped JSON string.
    std::string vals = "{\"pubkey\": ";
    nostr::appendWireString(vals, profile.pubkey);
    vals += "}";
    Element button("button");
    button.attr("hx-post", "/remove-from-whitelist")
        .attr("hx-trigger", "click")
        .attr("hx-target", "#tree")
        .attr("hx-vals", std::move(vals))
        .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset "
             "ring-gray-300 px-2 bg-red-100 hover:bg-red-300")
        .text("remove");
    row.add(std::move(button));
  } else {
    // An empty span takes the button's place, so that every row has the same three children.
    row.add(Element("span"));
  }
  row.add(inviteTreeComponent(deps, ctx, profile.pubkey, identity));
  return row;
}

Element userNameComponent(const Settings& settings, const Profile& profile) {
  // A key that has no npub form gives an empty title and a link to the bare viewer address; the
  // row is still drawn.
  std::string npub = nostr::encodeNpub(profile.pubkey).value_or("");
  Element name("span");
  name.attr("title", npub).text(profileLabel(profile));
  Element link("a");
  link.attr("href", settings.ProfileViewerUrl + npub)
      .attr("target", "_blank")
      .cls("font-mono py-1")
      .add(std::move(name));
  return link;
}

}  // namespace tiervale::app
