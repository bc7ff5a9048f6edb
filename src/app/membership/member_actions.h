// The changes of the tree as every door makes them (the invite tree page, the management
// API): the checks, the change and its one log line on standard output, so that the same
// change is refused, made and logged the same way whichever door it came through.
//
// Thread-safety: as Whitelist and the store; the log line of a change follows its write.
#pragma once

#include <cstdint>
#include <string>

#include "app/membership/pubkey_bans.h"
#include "app/membership/whitelist.h"
#include "notehold/lmdb_backend.h"
#include "util/status.h"

namespace tiervale::app {

struct MemberActions {
  Whitelist& whitelist;
  int64_t quota;  // MAX_INVITES_PER_PERSON
  // The ban list; null (tests of the tree alone) is a relay without bans.
  notehold::LMDBBackend* store = nullptr;
};

// Invites key (hex, either case) as inviter, within the quota: Whitelist::addToWhitelist's
// checks and texts (ErrQuotaUsedUp first). A banned key is refused with ErrPubkeyBanned
// unless the inviter may lift the ban (pubkey_bans.h); then the invitation lifts it.
// Logs "member invited" with member and by (and "pubkey unbanned" for a ban it lifts).
util::Status inviteMember(const MemberActions& actions, const std::string& key,
                          const std::string& inviter);

// Removes target with its subtree when remover is its ancestor: Whitelist's text
// otherwise. Logs "member removed" with member and by.
util::Status removeMember(const MemberActions& actions, const std::string& target,
                          const std::string& remover);

// Bans key (valid, lower-case hex) for banner, with reason (at most
// notehold::kMaxBanReasonBytes): a member key when banner is its ancestor (then it is
// removed with its subtree, as removeMember does), a key outside the tree by the root
// alone. Errors: "not allowed: <why>", notehold::ErrBanListFull, the store's, the
// removal's. Logs "pubkey banned" with pubkey, by and reason.
util::Status banPubkey(const MemberActions& actions, const std::string& key,
                       const std::string& banner, const std::string& reason);

// Lifts the ban of key when lifter may (pubkey_bans.h): notehold::ErrNoSuchBan when there
// is none, "not allowed: <why>" when lifter may not. Logs "pubkey unbanned" with pubkey
// and by.
util::Status unbanPubkey(const MemberActions& actions, const std::string& key,
                         const std::string& lifter);

}  // namespace tiervale::app
