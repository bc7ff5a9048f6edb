#include "app/web/components.h"

#include <unordered_set>
#include <vector>

#include "nostr/json_write.h"
#include "nostr/nip19.h"

namespace tiervale::app {

using util::html::Element;

namespace {

// A member's row without its own tree list: the name link, then the remove button when
// identity is an ancestor of the member, else an empty span.
Element rowHead(const WebDeps& deps, const std::string& identity, const Profile& profile) {
  Element row("li");
  row.cls("ml-6");
  row.add(userNameComponent(deps.settings, profile));
  if (deps.whitelist.isAncestorOf(identity, profile.pubkey)) {
    std::string vals = "{\"pubkey\": ";
    nostr::appendWireString(vals, profile.pubkey);
    vals += "}";
    row.add(removeButtonComponent("/remove-from-whitelist", "#tree", std::move(vals), "remove"));
  } else {
    row.add(Element("span"));
  }
  return row;
}

}  // namespace

Element inviteTreeComponent(const WebDeps& deps, const util::Context& ctx,
                            const std::string& inviter, const std::string& identity) {
  // Depth first with a stack of its own rather than by recursion: a chain of invitations
  // can be deeper than any thread's stack. Each level is a list being filled, under the
  // row that waits for it.
  struct Level {
    std::string inviter;
    std::vector<std::string> invitees;
    size_t next = 0;
    Element row{"li"};  // unused for the outermost level
    Element list{"ul"};
  };
  std::vector<Level> levels;
  levels.push_back(Level{inviter, deps.whitelist.invitedBy(inviter)});
  for (;;) {
    Level& level = levels.back();
    if (level.next == level.invitees.size()) {
      if (levels.size() == 1) return std::move(level.list);
      Element row = std::move(level.row);
      row.add(std::move(level.list));
      levels.pop_back();
      levels.back().list.add(std::move(row));
      continue;
    }
    const std::string key = level.invitees[level.next++];
    // A hand-edited file can name the empty key as its own inviter; it would list itself
    // without end.
    if (key == level.inviter) continue;
    Profile profile = deps.sys.localProfile(ctx, key);
    // The row stands for the key as the membership holds it, whatever the profile says.
    profile.pubkey = key;
    Element row = rowHead(deps, identity, profile);
    std::vector<std::string> invitees = deps.whitelist.invitedBy(profile.pubkey);
    levels.push_back(Level{profile.pubkey, std::move(invitees), 0, std::move(row)});
  }
}

std::vector<std::string> membersFromRoot(const Whitelist& whitelist) {
  std::vector<std::string> members;
  std::vector<std::string> level = whitelist.invitedBy("");
  std::unordered_set<std::string> seen;
  while (!level.empty()) {
    std::vector<std::string> below;
    for (std::string& key : level) {
      if (!seen.insert(key).second) continue;
      for (std::string& child : whitelist.invitedBy(key)) below.push_back(std::move(child));
      members.push_back(std::move(key));
    }
    level = std::move(below);
  }
  return members;
}

Element inviteTreeFromRoot(const WebDeps& deps, const util::Context& ctx,
                           const std::string& identity) {
  deps.sys.prefetchProfilesAndStore(ctx, membersFromRoot(deps.whitelist),
                                    std::chrono::steady_clock::now() + kPageLookupBudget);
  return inviteTreeComponent(deps, ctx, "", identity);
}

Element removeButtonComponent(const std::string& action, const std::string& target, std::string vals,
                              const std::string& label) {
  Element span("span");
  Element button("button");
  button.attr("hx-post", action)
      .attr("hx-trigger", "click")
      .attr("hx-target", target)
      .attr("hx-vals", std::move(vals))
      .attr("hx-include", "next input")
      .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset "
           "ring-gray-300 px-2 bg-red-100 hover:bg-red-300")
      .text(label);
  span.add(std::move(button));
  span.add(Element("label")
               .cls("text-sm text-gray-600 px-1")
               .add(Element("input").attr("type", "checkbox").attr("name", kDeleteEventsField).attr("value", "yes"))
               .text(" and delete their events"));
  return span;
}

Element userRowComponent(const WebDeps& deps, const util::Context& ctx,
                         const std::string& identity, const Profile& profile) {
  Element row = rowHead(deps, identity, profile);
  row.add(inviteTreeComponent(deps, ctx, profile.pubkey, identity));
  return row;
}

Element userNameComponent(const Settings& settings, const Profile& profile) {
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
