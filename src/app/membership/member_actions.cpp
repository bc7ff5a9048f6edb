#include "app/membership/member_actions.h"

#include "util/hex.h"
#include "util/logger.h"

namespace tiervale::app {

util::Status inviteMember(const MemberActions& a, const std::string& key, const std::string& inviter) {
  util::Status st = a.whitelist.addToWhitelist(key, inviter, a.quota);
  if (st.ok())
    util::Logger().info("member invited", {{"member", util::lowerHex(key)}, {"by", util::lowerHex(inviter)}});
  return st;
}

util::Status removeMember(const MemberActions& a, const std::string& target, const std::string& remover) {
  util::Status st = a.whitelist.removeFromWhitelist(target, remover);
  if (st.ok())
    util::Logger().info("member removed", {{"member", util::lowerHex(target)}, {"by", util::lowerHex(remover)}});
  return st;
}

}  // namespace tiervale::app
