#include "app/moderation/authority.h"

#include "app/moderation/event_bans.h"
#include "app/moderation/report_actions.h"
#include "util/hex.h"

namespace tiervale::app {

const util::Status ErrNoAuthority = util::Status::error("not allowed: no authority over this");
const util::Status ErrNotAMemberNow = util::Status::error("not allowed: you are not a member of this relay");

bool isNotAllowed(const util::Status& s) {
  return s.is(ErrNoAuthority) || s.is(ErrNotAMemberNow) || s.is(ErrRootOnly) || s.is(ErrNotAnEventReport) || s.is(ErrNotAMemberReport);
}

bool isRoot(const Moderator& m, const std::string& identity) {
  return !identity.empty() && util::lowerHex(identity) == util::lowerHex(m.rootKey);
}

bool isMemberNow(const Moderator& m, const std::string& identity) {
  return isRoot(m, identity) || m.whitelist.isPublicKeyInWhitelist(identity);
}

bool hasAuthorityOver(const Moderator& m, const std::string& identity, const std::string& key) {
  // This comes before the root test, so not even the root has authority over itself.
  if (identity.empty() || util::lowerHex(identity) == util::lowerHex(key)) return false;
  return isRoot(m, identity) || m.whitelist.isAncestorOf(identity, key);
}

bool hasAuthorityOverEvent(const Moderator& m, const std::string& identity, const nostr::Event& event) {
  return hasAuthorityOver(m, identity, event.pubkey);
}

// There is no shortcut for the root: for a key outside the tree the answer is no, since there is
// nothing to remove.
bool mayRemoveMember(const Moderator& m, const std::string& identity, const std::string& key) {
  return m.whitelist.isAncestorOf(identity, key);
}

}  // namespace tiervale::app
