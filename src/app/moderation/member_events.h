// Removing members, and with them, when asked, every event they published.
//
// The events go through the store's single writer like any delete, kDeleteBatch at a
// time: one round reads the newest kDeleteBatch events of a key, hands their deletes to
// the writer (which commits them in one write transaction) and waits for them before it
// reads the next round. So a removal of a member with a hundred thousand events never
// holds a write transaction for long: a publish waits behind one round at most, and
// readers, who read snapshots, never wait.
//
// Thread-safety: any number of calls at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/membership/removal_steps.h"
#include "app/moderation/authority.h"
#include "nostr/filter.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::app {

inline constexpr size_t kDeleteBatch = 1000;

struct EventDeletion {
  uint64_t deleted = 0;  // events deleted, durable
  util::Status error;    // what stopped the deletion early; the events counted stay deleted
};

// Deletes every stored event the filter matches (its limit is not used), in rounds of
// kDeleteBatch. No authority check. Events saved while it runs may stay.
EventDeletion deleteEventsMatching(notehold::LMDBBackend& db, const nostr::Filter& filter);
// Deletes every stored event of every key (64 hex digits; others hold no events), in
// rounds of kDeleteBatch. No authority check: the caller has made it (a removal, the
// operator). Events saved while it runs may stay.
EventDeletion deleteEventsOf(notehold::LMDBBackend& db, const std::vector<std::string>& keys);

// Deletes every stored gift wrap addressed to each key (its inbox), likewise.
EventDeletion deleteInboxesOf(notehold::LMDBBackend& db, const std::vector<std::string>& keys);

// Deletes the reports (kinds 1984 and 1985) that name any of keys in a "p" tag: once a
// member is gone, nobody below the root has authority over what such a report names, so
// it goes with the removal. Returns how many were deleted; a failure stops it early.
uint64_t clearReportsAbout(notehold::LMDBBackend& db, const std::vector<std::string>& keys);

// Deletes the stored events among ids (lower-case hex; those gone already are skipped)
// in rounds of kDeleteBatch, each durable before the next is read; stops between rounds
// once ctx has ended ("stopped"). No authority check: the caller has made it.
EventDeletion deleteEventsById(notehold::LMDBBackend& db, const std::vector<std::string>& ids,
                               const util::Context& ctx);

// The removal step that deletes every stored event of the keys that lost membership when
// the change asks for it (a removal "and delete their events", a purge), as
// deleteEventsOf. Installed first, at start (MembershipActions::addRemovalStep).
RemovalStep eventDeletionStep(notehold::LMDBBackend& db);
// The removal step that deletes, likewise, every gift wrap addressed to those keys (their
// inboxes, deleteInboxesOf): what was sent to them goes with what they published.
// Installed after eventDeletionStep.
RemovalStep inboxDeletionStep(notehold::LMDBBackend& db);

struct MemberRemoval {
  std::vector<std::string> removed;  // the key and its whole subtree, the key first
  EventDeletion events;              // when asked for; a failure here leaves the removal standing
  uint64_t reportsCleared = 0;       // reports (1984, 1985) naming a removed key in a p tag
};

// Removes key with its subtree as by (the tree's rule: by is a proper ancestor; errors as
// Whitelist::removeFromWhitelist's: "insufficient permissions to delete this", the file
// system's), then, when deleteEvents, deletes every stored event of every removed key
// and every gift wrap addressed to one (through the removal steps, so that a crash is
// finished at start), and always the reports about the removed keys (clearReportsAbout).
// Logs "moderation: member removed" with by, member, removed (the number of keys), keys
// and deleted.
// door: where the removal came from, for the tree's own log line (membership_actions.h).
util::Result<MemberRemoval> removeMember(const Moderator& m, const std::string& by,
                                         const std::string& key, bool deleteEvents,
                                         std::string_view door = kDoorWeb);

// by asks again for every stored event of key, a key that is no longer a member, to be
// deleted (a removal that did not ask for it, events brought back since): the root, or,
// while a member, whoever banned or removed key (the ban list, the journal's record), or
// one above them in the tree. Runs the removal steps over key, as a removal "and delete
// their events" does; logs "moderation: events of a former member deleted". Errors:
// ErrNotAMemberNow, "not allowed: only the root, or whoever banned or removed the key,
// may delete its events", ErrStillMember, the journal's.
util::Result<MemberRemoval> deleteFormerMemberEvents(const Moderator& m, const std::string& by,
                                                     const std::string& key, std::string_view door);

}  // namespace tiervale::app
