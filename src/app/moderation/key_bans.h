// Banning keys: a ban removes the key from the tree (with its subtree, as the tree's
// removal does) and keeps it out through every door until it is lifted (the rule:
// app/membership/pubkey_bans.h). Entries of the store's ban list of type Pubkey, bounded
// with the event bans at kMaxBans.
//
// Thread-safety: any number of calls at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/moderation/authority.h"
#include "notehold/bans.h"
#include "util/status.h"

namespace tiervale::app {

// by bans key (valid, lower-case hex) with reason (at most notehold::kMaxBanReasonBytes):
// a member when by may remove it, which removeMember (member_events.h) then does; a key
// outside the tree by the root alone. Errors: "not allowed: <why>", the full list, the
// store's. Logs "moderation: pubkey banned" with by, pubkey and reason.
util::Status banPubkey(const Moderator& m, const std::string& by, const std::string& key,
                       const std::string& reason, std::string_view door);
// by lifts the ban of key: notehold::ErrNoSuchBan when there is none, ErrNotAMemberNow
// when by is no member (any more), "not allowed: <why>" when by may not (mayLiftBan). Logs "moderation: pubkey ban lifted".
util::Status unbanPubkey(const Moderator& m, const std::string& by, const std::string& key,
                         std::string_view door);
// The pubkey bans by may lift (all of them for the root).
util::Result<std::vector<notehold::Ban>> bannedPubkeysFor(const Moderator& m, const std::string& by);

}  // namespace tiervale::app
