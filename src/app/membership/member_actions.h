// The two changes of the tree as every door makes them (the invite tree page, the
// management API): the change and its one log line on standard output, so that the same
// change reads the same in the log whichever door it came through.
//
// Thread-safety: as Whitelist; the log line of a change follows its write.
#pragma once

#include <cstdint>
#include <string>

#include "app/membership/whitelist.h"
#include "util/status.h"

namespace tiervale::app {

struct MemberActions {
  Whitelist& whitelist;
  int64_t quota;  // MAX_INVITES_PER_PERSON
};

// Invites key (hex, either case) as inviter, within the quota: Whitelist::addToWhitelist's
// checks and texts (ErrQuotaUsedUp first). Logs "member invited" with member and by.
util::Status inviteMember(const MemberActions& actions, const std::string& key,
                          const std::string& inviter);

// Removes target with its subtree when remover is its ancestor: Whitelist's text
// otherwise. Logs "member removed" with member and by.
util::Status removeMember(const MemberActions& actions, const std::string& target,
                          const std::string& remover);

}  // namespace tiervale::app
