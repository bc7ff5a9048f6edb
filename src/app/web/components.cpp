#include "app/web/components.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/web/member_frame.h"
#include "nostr/json_write.h"
#include "nostr/nip19.h"

namespace tiervale::app {

using util::html::Element;

namespace {


// How many members each member's subtree holds, itself included.
std::unordered_map<std::string, size_t> subtreeSizes(const Whitelist& whitelist) {
  std::vector<std::string> order = membersFromRoot(whitelist);
  std::unordered_map<std::string, size_t> sizes;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t n = 1;
    for (const std::string& child : whitelist.invitedBy(*it))
      if (child != *it) n += sizes.count(child) ? sizes[child] : 0;
    sizes[*it] = n;
  }
  return sizes;
}

// What the rows of one rendering share.
struct RowContext {
  const WebDeps& deps;
  const std::string& identity;
  std::unordered_map<std::string, size_t> sizes;  // only for a logged-in viewer
};

// A visitor's row without its own tree list: the name link, then an empty span.
Element visitorRowHead(const WebDeps& deps, const Profile& profile) {
  Element row("li");
  row.cls("ml-6");
  row.add(userNameComponent(deps.settings, profile));
  row.add(Element("span"));
  return row;
}

Element memberRowHead(const RowContext& rc, const Profile& profile) {
  const std::string npub = nostr::encodeNpub(profile.pubkey).value_or("");
  const std::string label = profileLabel(profile);
  const bool own = profile.pubkey == rc.identity;
  Element row("li");
  row.cls("ml-6 py-1").attr("data-key", profile.pubkey).attr("data-find", label + " " + npub)
      .attr("data-refusals", "true");
  if (own) row.cls("bg-indigo-50 rounded-md").attr("aria-current", "true");
  row.add(userNameComponent(rc.deps.settings, profile, NameStyle::Cut));
  if (own) row.add(Element("span").cls("ml-1 rounded bg-indigo-200 px-1 text-xs").text("you"));
  if (!rc.deps.whitelist.isMirror() && rc.deps.whitelist.isAncestorOf(rc.identity, profile.pubkey)) {
    auto size = rc.sizes.find(profile.pubkey);
    row.add(removalOpener(profile.pubkey, removalQuestion(label, size == rc.sizes.end() ? 1 : size->second),
                          label, "remove"));
  }
  row.add(Element("span").cls("block font-mono text-xs text-gray-500 break-all").text(npub));
  row.add(refusalSlot());
  return row;
}

Element rowHead(const RowContext& rc, const Profile& profile) {
  return rc.identity.empty() ? visitorRowHead(rc.deps, profile) : memberRowHead(rc, profile);
}

Element noticeRow(const TreeNotice& notice) {
  Element li("li");
  li.attr("id", "removal-notice").attr("tabindex", "-1").attr("role", "status")
      .cls("ml-6 my-1 rounded-md bg-yellow-50 px-2 py-1 text-sm text-gray-700").text(notice.text);
  return li;
}

Element renderTree(const RowContext& rc, const util::Context& ctx, const std::string& inviter,
                   const TreeNotice* notice, bool* placed) {
  const WebDeps& deps = rc.deps;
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
    if (notice && !*placed && level.inviter == notice->inviter && level.next == notice->index) {
      level.list.add(noticeRow(*notice));
      *placed = true;
    }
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
    Element row = rowHead(rc, profile);
    std::vector<std::string> invitees = deps.whitelist.invitedBy(profile.pubkey);
    levels.push_back(Level{profile.pubkey, std::move(invitees), 0, std::move(row)});
  }
}

RowContext rowContext(const WebDeps& deps, const std::string& identity) {
  RowContext rc{deps, identity, {}};
  if (!identity.empty() && !deps.whitelist.isMirror()) rc.sizes = subtreeSizes(deps.whitelist);
  return rc;
}

}  // namespace

TreeNotice noticeAtRowOf(const Whitelist& whitelist, const std::string& key) {
  TreeNotice notice;
  for (const auto& [member, inviter] : whitelist.entries()) {
    if (member != key) continue;
    notice.inviter = inviter;
    std::vector<std::string> siblings = whitelist.invitedBy(inviter);
    for (size_t i = 0; i < siblings.size(); i++)
      if (siblings[i] == key) notice.index = i;
  }
  return notice;
}

Element inviteTreeComponent(const WebDeps& deps, const util::Context& ctx, const std::string& inviter,
                            const std::string& identity, const TreeNotice* notice, bool* placed) {
  bool ignored = false;
  return renderTree(rowContext(deps, identity), ctx, inviter, notice, placed ? placed : &ignored);
}

size_t subtreeSize(const Whitelist& whitelist, const std::string& key) {
  if (!whitelist.isPublicKeyInWhitelist(key)) return 0;
  std::unordered_set<std::string> seen{key};
  std::vector<std::string> todo{key};
  while (!todo.empty()) {
    std::string k = std::move(todo.back());
    todo.pop_back();
    for (std::string& child : whitelist.invitedBy(k))
      if (seen.insert(child).second) todo.push_back(std::move(child));
  }
  return seen.size();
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

Element inviteTreeFromRoot(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                           const TreeNotice* notice) {
  deps.sys.prefetchProfilesAndStore(ctx, membersFromRoot(deps.whitelist),
                                    std::chrono::steady_clock::now() + kPageLookupBudget);
  bool placed = false;
  Element list = inviteTreeComponent(deps, ctx, "", identity, notice, &placed);
  if (!notice || placed) return list;
  Element both("div");
  both.add(Element("p").attr("id", "removal-notice").attr("tabindex", "-1").attr("role", "status")
               .cls("my-1 rounded-md bg-yellow-50 px-2 py-1 text-sm text-gray-700").text(notice->text));
  both.add(std::move(list));
  return both;
}

std::string removalQuestion(const std::string& name, size_t size) {
  if (size <= 1) return fmt::format("Remove {} from the relay?", name);
  size_t below = size - 1;
  return fmt::format("Remove {} and the {} member{} they brought in, directly or through others "
                     "({} in all)?",
                     name, below, below == 1 ? "" : "s", size);
}

Element removalOpener(const std::string& value, const std::string& question, const std::string& member,
                      const std::string& label) {
  Element b("button");
  b.attr("type", "button").attr("data-remove", "true").attr("data-value", value).attr("data-question", question)
      .attr("aria-label", "remove " + member).cls(kButtonClasses).cls("px-2 ml-2 bg-red-100 hover:bg-red-300")
      .text(label);
  return b;
}

Element removalDialog(const std::string& action, const std::string& field, const std::string& target) {
  Element form("form");
  form.attr("hx-post", action).attr("hx-target", target).attr("data-refusals", "true")
      .attr("_", "on htmx:afterRequest if event.detail.successful "
                 "call document.getElementById('remove-dialog').close() then call me.reset() "
                 "then set n to document.getElementById('removal-notice') then if n call n.focus() end end");
  form.add(Element("p").attr("id", "remove-question").cls("font-semibold"));
  form.add(Element("input").attr("type", "hidden").attr("name", field).attr("id", "remove-value"));
  form.add(Element("label").cls("my-3 block text-sm")
               .add(Element("input").attr("type", "checkbox").attr("name", kDeleteEventsField).attr("value", "yes"))
               .text(" also delete their events"));
  form.add(refusalSlot());
  Element buttons("div");
  buttons.cls("mt-3 flex justify-end gap-2");
  buttons.add(Element("button").attr("type", "button").attr("id", "remove-cancel")
                  .attr("_", "on click call document.getElementById('remove-dialog').close()")
                  .cls(kButtonClasses).cls("px-2 py-1 bg-white hover:bg-gray-50").text("cancel"));
  buttons.add(Element("button").attr("type", "submit").attr("id", "remove-confirm")
                  .cls(kButtonClasses).cls("px-2 py-1 bg-red-100 hover:bg-red-300").text("remove"));
  form.add(std::move(buttons));
  Element dialog("dialog");
  dialog.attr("id", "remove-dialog").attr("aria-labelledby", "remove-question")
      .cls("m-auto w-96 max-w-[90vw] rounded-md p-4 shadow-lg backdrop:bg-black/30");
  dialog.add(std::move(form));
  return dialog;
}

Element userRowComponent(const WebDeps& deps, const util::Context& ctx,
                         const std::string& identity, const Profile& profile) {
  Element row = rowHead(rowContext(deps, identity), profile);
  row.add(inviteTreeComponent(deps, ctx, profile.pubkey, identity));
  return row;
}

Element userNameComponent(const Settings& settings, const Profile& profile, NameStyle style) {
  std::string npub = nostr::encodeNpub(profile.pubkey).value_or("");
  std::string label = profileLabel(profile);
  Element name("span");
  name.attr("title", style == NameStyle::Cut ? label : npub).text(label);
  Element link("a");
  link.attr("href", settings.ProfileViewerUrl + npub)
      .attr("target", "_blank")
      .cls("font-mono py-1");
  if (style == NameStyle::Cut) link.cls("inline-block max-w-full truncate align-bottom");
  link.add(std::move(name));
  return link;
}

}  // namespace tiervale::app
