#include "app/membership/pubkey_bans.h"

namespace tiervale::app {

const util::Status ErrPubkeyBanned = util::Status::error("pubkey is banned");

bool mayLiftBan(const Whitelist& whitelist, const notehold::Ban& ban, const std::string& who) {
  if (who.empty()) return false;
  // The root is above everyone, also above a banner that has since left the tree.
  return who == whitelist.rootKey() || who == ban.by || whitelist.isAncestorOf(who, ban.by);
}

}  // namespace tiervale::app
