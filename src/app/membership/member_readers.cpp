#include "app/membership/member_readers.h"

#include "util/hex.h"

namespace tiervale::app {

MemberReaders::MemberReaders(const Whitelist& members, const std::vector<std::string>& replicaKeys)
    : members_(members) {
  for (const std::string& key : replicaKeys) replicaKeys_.insert(util::lowerHex(key));
}

bool MemberReaders::isReplicaKey(const std::string& key) const {
  return !key.empty() && replicaKeys_.contains(util::lowerHex(key));
}

bool MemberReaders::readsAsMember(const std::string& key) const {
  return members_.isPublicKeyInWhitelist(key) || isReplicaKey(key);
}

}  // namespace tiervale::app
