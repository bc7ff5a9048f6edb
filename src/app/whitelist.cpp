// Placeholder until the membership tree lands.
#include "app/whitelist.h"

namespace tiervale::app {

Whitelist::Whitelist(std::string path, std::string rootKey)
    : path_(std::move(path)), rootKey_(std::move(rootKey)) {}
util::Status Whitelist::loadWhitelist() { members_[rootKey_] = ""; return {}; }
bool Whitelist::isPublicKeyInWhitelist(const std::string& key) const { return members_.count(key) > 0; }
size_t Whitelist::memberCount() const { return members_.size(); }
std::vector<std::string> Whitelist::invitedBy(const std::string&) const { return {}; }
bool Whitelist::hasInvitedAtLeast(const std::string&, int64_t) const { return false; }
bool Whitelist::isAncestorOf(const std::string&, const std::string&) const { return false; }
util::Status Whitelist::addToWhitelist(const std::string&, const std::string&) { return util::Status::error("not built"); }
util::Status Whitelist::removeFromWhitelist(const std::string&, const std::string&) { return util::Status::error("not built"); }

}  // namespace tiervale::app
