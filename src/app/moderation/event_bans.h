// Event bans: an event a moderator removed stays removed. Its id goes on the store's ban
// list (notehold/bans.h, a table in the database, so the list lasts through restarts,
// backups and restores with the events), the store refuses to save it again, whoever
// sends it (a later EVENT gets "blocked: this event was removed by a moderator"; imports
// and syncs count it as banned), and the stored copy is deleted.
//
// The list is bounded at kMaxBans entries of every type together: past that a new ban is
// refused with "ban list is full (at most 100000 entries): lift old ones with tiervale
// bans remove", and the event is not deleted either, so a moderator never believes an
// event gone for good that could come back.
//
// Thread-safety: any number of calls at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/moderation/authority.h"
#include "notehold/bans.h"
#include "relay/relay_config.h"
#include "util/status.h"

namespace tiervale::app {

inline constexpr uint64_t kMaxBans = 100000;

// A ban of an id the store does not hold, by anyone but the root: "not allowed: only the
// root may ban an event the relay does not hold".
extern const util::Status ErrRootOnly;

// Bans the id (64 hex digits, either case) and deletes the stored event with it, if any.
// by must have authority over the stored event's author; an id the store does not hold
// only the root may ban. reason: at most notehold::kMaxBanReasonBytes. Returns whether an
// event was deleted. Errors: ErrNoAuthority, ErrRootOnly, "invalid id ...", the
// full list, the store's. Logs "moderation: event banned".
util::Result<bool> banEvent(const Moderator& m, const std::string& by, const std::string& id,
                            const std::string& reason);
// Lifts the ban of the id: the root, or whoever has authority over the banned event's
// author as the ban recorded it. Errors: ErrNoAuthority, notehold::ErrNoSuchBan, the
// store's. Logs "moderation: ban lifted".
util::Status unbanEvent(const Moderator& m, const std::string& by, const std::string& id);
// The ban and the delete of banEvent, without its checks or its log line, for actions that
// make their own. id: 64 lower-case hex digits; stored: the stored event with the id, if
// any.
util::Status banAndDelete(const Moderator& m, const std::string& by, const std::string& id,
                          const std::optional<nostr::Event>& stored, const std::string& reason);
// The stored event with exactly the id (64 hex digits, either case; anything else names
// none). Errors: the store's, "stopped" when ctx ended.
util::Result<std::optional<nostr::Event>> storedEventById(notehold::LMDBBackend& db, const util::Context& ctx,
                                                          const std::string& id);
// The banned event ids, in the order of their values.
util::Result<std::vector<notehold::Ban>> listBannedEvents(const Moderator& m);

// The event rule that answers a banned id before any other: "blocked: this event was
// removed by a moderator", whoever sends it and whatever else the event is. (The store
// refuses the save anyway; answering first keeps a banned version of a replaceable event
// from costing the stored one its slot.) A failed lookup admits and leaves it to the store.
relay::EventRule rejectBannedEvents(notehold::LMDBBackend& db);

}  // namespace tiervale::app
