#include "app/membership/whitelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nostr/crypto.h"
#include "util/hex.h"
#include "util/logger.h"

namespace tiervale::app {

const util::Status ErrQuotaUsedUp = util::Status::error("invite quota used up");
const util::Status ErrNotMember = util::Status::error("not a member");
const util::Status ErrRootCannotLeave = util::Status::error("the root cannot leave");

Whitelist::Whitelist(std::string path, std::string rootKey)
    : path_(std::move(path)), rootKey_(util::lowerHex(rootKey)) {}

namespace {

// A key text as the map holds it. Keys nearly always arrive in lower case already; only
// the others are copied.
class Key {
 public:
  explicit Key(const std::string& text) : text_(&text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
      lowered_ = util::lowerHex(text);
      text_ = &lowered_;
    }
  }
  Key(const Key&) = delete;  // text_ may point into this very object
  Key& operator=(const Key&) = delete;
  const std::string& str() const { return *text_; }

 private:
  const std::string* text_;
  std::string lowered_;
};

// The inviter of a member, or nullptr for a key that is not one. An entry keyed "" (only
// a hand-edited file can hold one) is no member: "" is the visitor who is not logged in.
const std::string* inviterOf(const Members& members, const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace

void Whitelist::mirrorPrimary(std::string primaryUrl) { primaryUrl_ = std::move(primaryUrl); }

util::Status Whitelist::replicaRefusal() const {
  return util::Status::error("this relay is a read replica: the member tree is kept on the primary, " +
                             primaryUrl_);
}

Whitelist::MirrorChange Whitelist::mirrorMembers(const std::vector<std::string>& keys) {
  Members next;
  next.emplace(rootKey_, "");
  for (const std::string& key : keys)
    if (nostr::isValidPublicKey(key)) next.emplace(util::lowerHex(key), rootKey_);
  MirrorChange change;
  std::unique_lock lock(mu_);
  for (const auto& entry : next)
    if (!members_.contains(entry.first)) change.added.push_back(entry.first);
  for (const auto& entry : members_)
    if (!next.contains(entry.first)) change.removed.push_back(entry.first);
  members_.swap(next);
  return change;
}

util::Status Whitelist::loadWhitelist() {
  std::unique_lock lock(mu_);
  if (isMirror()) {
    members_ = {{rootKey_, ""}};
    return {};
  }
  util::Result<std::optional<std::string>> content = readMembershipFile(path_);
  if (!content.ok()) return content.status();
  members_.clear();
  if (!content->has_value()) {
    members_.emplace(rootKey_, "");
    return writeMembershipFile(path_, encodeMembers(members_));
  }
  std::vector<WrittenEntry> merged;
  if (util::Status s = decodeMembers(**content, members_, &merged); !s.ok())
    return util::Status::wrap("decode " + path_, s);
  for (const WrittenEntry& entry : merged)
    util::logDiagnostic("", fmt::format("membership file {}: \"{}\" (invited by \"{}\") is a key "
                                        "listed before in another spelling; the first entry is kept",
                                        path_, entry.key, entry.inviter));
  return {};
}

util::Status Whitelist::saveWhitelist(const Change& change, const std::vector<std::string>& keys,
                                      const BeforeWrite& before) {
  auto undo = [&] {
    for (const std::string& key : change.added) members_.erase(key);
    for (const auto& entry : change.removed) members_.insert_or_assign(entry.first, entry.second);
  };
  if (before) {
    if (util::Status st = before(keys); !st.ok()) {
      undo();
      return st;
    }
  }
  util::Status st = writeMembershipFile(path_, encodeMembers(members_));
  if (st.ok()) return st;
  // Refused means refused: the answer, the map and the file must agree. The file is
  // written again only because a failed directory sync leaves the new content in place.
  undo();
  util::Status restored = writeMembershipFile(path_, encodeMembers(members_));
  util::logDiagnostic("", "membership file not written, change undone: " + st.message() +
                              (restored.ok() ? "" : "; writing the previous content back failed too: " + restored.message()));
  return st;
}

bool Whitelist::isPublicKeyInWhitelist(const std::string& key) const {
  Key k(key);
  std::shared_lock lock(mu_);
  return inviterOf(members_, k.str()) != nullptr;
}

size_t Whitelist::memberCount() const {
  std::shared_lock lock(mu_);
  return members_.size();
}

std::vector<std::pair<std::string, std::string>> Whitelist::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(members_.size());
    for (const auto& [member, by] : members_)
      if (!member.empty()) out.emplace_back(member, by);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Whitelist::members() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& entry : members_)
    if (!entry.first.empty()) out.push_back(entry.first);
  return out;
}

std::vector<std::string> Whitelist::invitedBy(const std::string& inviter) const {
  Key k(inviter);
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [member, by] : members_)
    if (by == k.str()) out.push_back(member);
  return out;
}

bool Whitelist::hasInvitedAtLeast(const std::string& inviter, int64_t n) const {
  Key k(inviter);
  std::shared_lock lock(mu_);
  return hasInvitedAtLeastLocked(k.str(), n);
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
  Key a(ancestor), t(target);
  std::shared_lock lock(mu_);
  return isAncestorOfLocked(a.str(), t.str());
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
                                       std::optional<int64_t> quota, const BeforeWrite& before) {
  if (isMirror()) return replicaRefusal();
  Key by(inviter), key(pubkey);
  std::unique_lock lock(mu_);
  if (quota && by.str() != rootKey_ && hasInvitedAtLeastLocked(by.str(), *quota)) return ErrQuotaUsedUp;
  if (inviterOf(members_, by.str()) == nullptr)
    return util::Status::error("pubkey " + by.str() + " doesn't have permission to invite");
  if (!nostr::isValidPublicKey(pubkey)) return util::Status::error("pubkey invalid: " + pubkey);
  if (inviterOf(members_, key.str()) != nullptr)
    return util::Status::error("pubkey already in whitelist: " + key.str());
  members_.emplace(key.str(), by.str());
  return saveWhitelist(Change{{key.str()}, {}}, {key.str()}, before);
}

util::Status Whitelist::removeFromWhitelist(const std::string& target, const std::string& deleter,
                                            std::vector<std::string>* removed, const BeforeWrite& before) {
  if (isMirror()) return replicaRefusal();
  Key key(target), by(deleter);
  std::unique_lock lock(mu_);
  if (!isAncestorOfLocked(by.str(), key.str()))
    return util::Status::error("insufficient permissions to delete this");
  Change change;
  change.removed.insert(members_.extract(key.str()));
  Members below = removeDescendantsFromWhitelist(key.str());
  std::vector<std::string> keys{key.str()};
  for (const auto& entry : below) keys.push_back(entry.first);
  change.removed.merge(below);
  util::Status st = saveWhitelist(change, keys, before);
  if (st.ok() && removed) *removed = std::move(keys);
  return st;
}

util::Result<std::vector<std::string>> Whitelist::leaveWhitelist(const std::string& key,
                                                                 const BeforeWrite& before) {
  if (isMirror()) return replicaRefusal();
  Key k(key);
  std::unique_lock lock(mu_);
  const std::string* inviter = inviterOf(members_, k.str());
  if (inviter == nullptr) return ErrNotMember;
  if (k.str() == rootKey_) return ErrRootCannotLeave;
  // The undo restores every entry in removed, so the moved invitees go there with the
  // inviter they had.
  Change change;
  std::vector<std::string> moved;
  const std::string up = *inviter;
  for (auto& [member, by] : members_) {
    if (by != k.str() || member == k.str()) continue;
    change.removed.emplace(member, by);
    moved.push_back(member);
    by = up;
  }
  change.removed.insert(members_.extract(k.str()));
  util::Status st = saveWhitelist(change, {k.str()}, before);
  if (!st.ok()) return st;
  return moved;
}

// Removes every member whose chain of inviters passes through key. Rather than erase while
// walking (which would leave a recursive walk holding iterators to erased entries, and
// recurse as deep as the tree), the cascade indexes the children once, collects the whole
// subtree, and only then erases: one walk of the map however deep the subtree. Each
// inviter's children are taken once, so a hand-made cycle cannot loop.
Members Whitelist::removeDescendantsFromWhitelist(const std::string& key) {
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
  Members removed;
  for (Members::iterator it : doomed) removed.insert(members_.extract(it));
  return removed;
}

}  // namespace tiervale::app
