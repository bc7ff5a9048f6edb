// Pubkey bans: a key removed from the tree that may not be invited again, through any
// door, until the ban is lifted. They live in the store's ban list beside the event bans
// (notehold/bans.h, type Pubkey), so they last across restarts, backups and restores.
// Here is the rule every invitation checks; banning and lifting are moderation's
// (app/moderation/key_bans.h).
//
// Authority follows the tree: a ban is lifted by the root, by the member who made it, or
// by an ancestor of that member; a ban of a key outside the tree is the root's alone.
//
// Thread-safety: the ban list is read and written through the store's own snapshot reads
// and single writer; any number of callers at once.
#pragma once

#include <cstdint>
#include <string>

#include "app/membership/whitelist.h"
#include "notehold/bans.h"
#include "util/status.h"

namespace tiervale::app {

// "pubkey is banned": an invitation of a banned key by someone who may not lift the ban.
extern const util::Status ErrPubkeyBanned;

// Whether who may lift ban (the root, the banner, or an ancestor of the banner).
bool mayLiftBan(const Whitelist& whitelist, const notehold::Ban& ban, const std::string& who);

}  // namespace tiervale::app
