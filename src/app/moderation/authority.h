// Moderation follows the invite tree: whoever invited a member, directly or through further
// invitations, may act on that member and its events; the root (RELAY_PUBKEY) on anyone's.
// Nobody has authority over itself: its own events it deletes with kind 5.
//
// This folder holds what every front door (the reports page, the invite tree page, the
// management API) calls: the authority checks here, event bans (event_bans.h), the
// removal of members with their events (member_events.h) and the actions on reports
// (report_actions.h). Each action checks the caller's authority itself, changes the store
// and the membership only through their own single writer and lock, and writes one log
// line on standard output:
//   INF moderation: <what> by=<key> <ids or keys> deleted=<events deleted>
//
// Thread-safety: every function may be called from any number of threads at once.
#pragma once

#include <string>

#include "app/membership/membership_actions.h"
#include "app/membership/whitelist.h"
#include "nostr/event.h"
#include "notehold/lmdb_backend.h"
#include "util/logger.h"

namespace tiervale::app {

// What moderation acts on. All referenced objects outlive it.
struct Moderator {
  Whitelist& whitelist;
  notehold::LMDBBackend& db;
  std::string rootKey;  // RELAY_PUBKEY
  const util::Logger& log;
  // The tree's own changes, so that a removal here is the same removal as anywhere (its
  // log line, the relay's 8001s, the journal, the removal steps).
  MembershipActions& actions;
};

// The refusal of an action to a caller without authority: "not allowed: no authority over
// this"; recognise it, and every other refusal of the moderation actions (whose texts all
// begin "not allowed: "), with isNotAllowed.
extern const util::Status ErrNoAuthority;
bool isNotAllowed(const util::Status& s);

// Whether identity may act on key (a member, or any key at all for the root): identity
// is not empty, not key itself (in any letter case), and is the root or an ancestor of
// key in the tree.
bool hasAuthorityOver(const Moderator& m, const std::string& identity, const std::string& key);
// Over an event: authority over its author.
bool hasAuthorityOverEvent(const Moderator& m, const std::string& identity, const nostr::Event& event);
// Whether identity may remove key from the tree: a proper ancestor of a current member
// (the removal's own rule).
bool mayRemoveMember(const Moderator& m, const std::string& identity, const std::string& key);
// Whether identity is the root.
bool isRoot(const Moderator& m, const std::string& identity);

}  // namespace tiervale::app
