// The pieces of the invite tree: the tree list, a member's row and the name link. The
// reports page shows members with the name link too.
//
// Thread-safety: the components only read the membership (each call into Whitelist is one
// step under its lock) and look profiles up; any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/profiles/profile_lookup.h"
#include "app/settings.h"
#include "app/membership/membership_actions.h"
#include "app/membership/whitelist.h"
#include "app/moderation/authority.h"
#include "app/rooms/rooms.h"
#include "notehold/store.h"
#include "util/context.h"
#include "util/html.h"

namespace tiervale::app {

class MediaService;

// What the web interface reads: the settings, the membership, the event store, the
// profile lookup, the membership actions it changes the tree through, and moderation over
// the same membership and store. All outlive the web routes.
struct WebDeps {
  const Settings& settings;
  Whitelist& whitelist;
  notehold::Store& db;
  LookupSystem& sys;
  MembershipActions& actions;
  Moderator moderator;
  MediaService* media = nullptr;  // null: the relay keeps no media
  // The rooms, whose private events the reports page shows only to who may read them;
  // null: none (a replica's pages, tests of the pages alone).
  const Rooms* rooms = nullptr;
};

// The look every button of the pages shares; each adds its padding and colours.
inline constexpr const char* kButtonClasses =
    "rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300";

// The form field of the removal actions that asks for the removed members' events to be
// deleted too: any value but "" does.
inline constexpr const char* kDeleteEventsField = "delete-events";

// The longest a page waits on the network for the profiles it shows, in all. Lookups not
// done by then go on in the background, and the page shows those members by their npub.
inline constexpr std::chrono::milliseconds kPageLookupBudget{1500};

// What a removal leaves where the removed member's row was: text, shown in inviter's list
// at index (the row's place before the removal).
struct TreeNotice {
  std::string inviter;
  size_t index = 0;
  std::string text;
};

// The notice for a removal of key (about to happen), at its row's place; the inviter is ""
// for a key that is no member.
TreeNotice noticeAtRowOf(const Whitelist& whitelist, const std::string& key);

// The ul of the members invited by inviter, each row with its own subtree, rendered for
// the visitor identity; notice, when given and its inviter is listed, stands in its list
// (placed tells whether it did). Names come from the cache or the store only
// (localProfile), so rendering never waits on the network.
//
// A visitor ("" identity) gets the rows as they always were: the name link, then an empty
// span. A logged-in viewer's rows carry the key (data-key), what the filter box searches
// (data-find: name and npub), the full npub written out, "you" on its own row, and on a
// row below it the button that opens the removal question, named with the member.
util::html::Element inviteTreeComponent(const WebDeps& deps, const util::Context& ctx,
                                        const std::string& inviter, const std::string& identity,
                                        const TreeNotice* notice = nullptr, bool* placed = nullptr);

// How many members key's subtree holds, itself included (0 for a key that is no member).
size_t subtreeSize(const Whitelist& whitelist, const std::string& key);

// Every member, from the root down, breadth first, each once.
std::vector<std::string> membersFromRoot(const Whitelist& whitelist);

// The tree list from the root down, after every member's profile has been looked up in
// the background, several at a time, for at most kPageLookupBudget. The notice as above,
// written before the list when it has no place in it.
util::html::Element inviteTreeFromRoot(const WebDeps& deps, const util::Context& ctx,
                                       const std::string& identity, const TreeNotice* notice = nullptr);

// The page's one removal question (a modal dialog), posting the form field field (set by
// the button that opened it) with the box "also delete their events" to action, the answer
// going to target. Once the answer is in, the focus goes to #removal-notice.
util::html::Element removalDialog(const std::string& action, const std::string& field, const std::string& target);

// The button that opens the removal question for value, asking question; seen as label,
// named for assistive technology "remove <member>".
util::html::Element removalOpener(const std::string& value, const std::string& question,
                                  const std::string& member, const std::string& label);

// The question for removing the member shown as name whose subtree holds size members
// (itself included).
std::string removalQuestion(const std::string& name, size_t size);

// One member's li as inviteTreeComponent writes it, with its own tree list.
util::html::Element userRowComponent(const WebDeps& deps, const util::Context& ctx,
                                     const std::string& identity, const Profile& profile);

// The link to the profile viewer (its address followed by the npub), labelled with
// profileLabel. A key with no npub form links to the viewer's address alone. Whole (the
// npub in the title, as a visitor's pages always had it), or Cut: a long label ends in an
// ellipsis, and the title holds it whole.
enum class NameStyle { Whole, Cut };
util::html::Element userNameComponent(const Settings& settings, const Profile& profile,
                                      NameStyle style = NameStyle::Whole);

}  // namespace tiervale::app
