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
  // The rooms, whose private events the reports page shows only to who may read them;
  // null: none (a replica's pages, tests of the pages alone).
  const Rooms* rooms = nullptr;
};

// The form field of the removal actions that asks for the removed members' events to be
// deleted too: any value but "" does.
inline constexpr const char* kDeleteEventsField = "delete-events";

// The longest a page waits on the network for the profiles it shows, in all. Lookups not
// done by then go on in the background, and the page shows those members by their npub.
inline constexpr std::chrono::milliseconds kPageLookupBudget{1500};

// The ul of the members invited by inviter, each row with its own subtree, rendered for
// the visitor identity. Names come from the cache or the store only (localProfile), so
// rendering never waits on the network.
util::html::Element inviteTreeComponent(const WebDeps& deps, const util::Context& ctx,
                                        const std::string& inviter, const std::string& identity);

// Every member, from the root down, breadth first, each once.
std::vector<std::string> membersFromRoot(const Whitelist& whitelist);

// The tree list from the root down, after every member's profile has been looked up in
// the background, several at a time, for at most kPageLookupBudget.
util::html::Element inviteTreeFromRoot(const WebDeps& deps, const util::Context& ctx,
                                       const std::string& identity);

// A remove button (posting hx-vals to action, the answer going to target) followed by
// the unticked box "and delete their events", which the button sends along.
util::html::Element removeButtonComponent(const std::string& action, const std::string& target,
                                          std::string vals, const std::string& label);

// One member's li: name link, then the remove button with its box when identity is an
// ancestor of the member (else an empty span), then the member's own tree list.
util::html::Element userRowComponent(const WebDeps& deps, const util::Context& ctx,
                                     const std::string& identity, const Profile& profile);

// The link to the profile viewer (its address followed by the npub), labelled with
// profileLabel. A key with no npub form links to the viewer's address alone, untitled.
util::html::Element userNameComponent(const Settings& settings, const Profile& profile);

}  // namespace tiervale::app
