#include "app/whitelist.h"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nostr/crypto.h"
#include "util/logger.h"

namespace tiervale::app {

const util::Status ErrQuotaUsedUp = util::Status::error("invite quota used up");

Whitelist::Whitelist(std::string path, std::string rootKey)
    : path_(std::move(path)), rootKey_(std::move(rootKey)) {}

namespace {

// The inviter of a member, or nullptr for a key that is not one. An entry keyed "" (only
// a hand-edited file can hold one) is no member: "" is the visitor who is not logged in.
const std::string* inviterOf(const Members& members, const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace

util::Status Whitelist::loadWhitelist() {
  std::unique_lock lock(mu_);
  util::Result<std::optional<std::string>> content = readMembershipFile(path_);
  if (!content.ok()) return content.status();
  members_.clear();
  if (!content->has_value()) {
    members_.emplace(rootKey_, "");
    return saveWhitelist();
  }
  if (util::Status s = decodeMembers(**content, members_); !s.ok())
    return util::Status::wrap("decode " + path_, s);
  return {};
}

util::Status Whitelist::saveWhitelist() {
  util::Status st = writeMembershipFile(path_, encodeMembers(members_));
  // The change stays in effect in memory; the operator must know the file is behind.
  if (!st.ok()) util::logDiagnostic("", "membership file not written, changes kept in memory only: " + st.message());
  return st;
}

bool Whitelist::isPublicKeyInWhitelist(const std::string& key) const {
  std::shared_lock lock(mu_);
  return inviterOf(members_, key) != nullptr;
}

size_t Whitelist::memberCount() const {
  std::shared_lock lock(mu_);
  return members_.size();
}

std::vector<std::string> Whitelist::invitedBy(const std::string& inviter) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [member, by] : members_)
    if (by == inviter) out.push_back(member);
  return out;
}

bool Whitelist::hasInvitedAtLeast(const std::string& inviter, int64_t n) const {
  std::shared_lock lock(mu_);
  return hasInvitedAtLeastLocked(inviter, n);
}

bool Whitelist::hasInvitedAtLeastLocked(const std::string& inviter, int64_t n) const {
  int64_t count = 0;
  for (const auto& entry : members_) {
    if (entry.second == inviter) ++count;
    if (count >= n) return true;
  }
  return false;
}

bool Whitelist::isAncestorOf(const std::string& ancestor, const std::string& target) const {
  std::shared_lock lock(mu_);
  return isAncestorOfLocked(ancestor, target);
}

bool Whitelist::isAncestorOfLocked(const std::string& ancestor, const std::string& target) const {
  if (ancestor.empty()) return false;
  // A well-formed chain reaches the root in fewer lookups than there are members; more
  // than that means a hand-made cycle, which is nobody's way up.
  const std::string* current = &target;
  for (size_t lookups = 0; lookups <= members_.size(); ++lookups) {
    const std::string* inviter = inviterOf(members_, *current);
    if (inviter == nullptr) return false;
    if (*inviter == ancestor) return true;
    current = inviter;
  }
  return false;
}

util::Status Whitelist::addToWhitelist(const std::string& pubkey, const std::string& inviter,
                                       std::optional<int64_t> quota) {
  std::unique_lock lock(mu_);
  if (quota && inviter != rootKey_ && hasInvitedAtLeastLocked(inviter, *quota)) return ErrQuotaUsedUp;
  if (inviterOf(members_, inviter) == nullptr)
    return util::Status::error("pubkey " + inviter + " doesn't have permission to invite");
  if (!nostr::isValidPublicKey(pubkey)) return util::Status::error("pubkey invalid: " + pubkey);
  if (inviterOf(members_, pubkey) != nullptr)
    return util::Status::error("pubkey already in whitelist: " + pubkey);
  members_.emplace(pubkey, inviter);
  return saveWhitelist();
}

util::Status Whitelist::removeFromWhitelist(const std::string& target, const std::string& deleter) {
  std::unique_lock lock(mu_);
  if (!isAncestorOfLocked(deleter, target))
    return util::Status::error("insufficient permissions to delete this");
  members_.erase(target);
  removeDescendantsFromWhitelist(target);
  return saveWhitelist();
}

// Removes every member whose chain of inviters passes through key. Rather than erase while
// walking (which would leave a recursive walk holding iterators to erased entries, and
// recurse as deep as the tree), the cascade indexes the children once, collects the whole
// subtree, and only then erases: one walk of the map however deep the subtree. Each
// inviter's children are taken once, so a hand-made cycle cannot loop.
void Whitelist::removeDescendantsFromWhitelist(const std::string& key) {
  std::unordered_map<std::string_view, std::vector<Members::iterator>> children;
  for (auto it = members_.begin(); it != members_.end(); ++it) children[it->second].push_back(it);

  std::vector<Members::iterator> doomed;
  std::vector<std::string_view> pending{key};
  while (!pending.empty()) {
    std::string_view parent = pending.back();
    pending.pop_back();
    auto found = children.find(parent);
    if (found == children.end()) continue;
    for (Members::iterator child : found->second) {
      doomed.push_back(child);
      // "" is no member, so nobody hangs under it but the root.
      if (!child->first.empty()) pending.push_back(child->first);
    }
    children.erase(found);
  }
  for (Members::iterator it : doomed) members_.erase(it);
}

}  // namespace tiervale::app
