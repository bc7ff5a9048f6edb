/*
 * Applies invitations, removals, bans and unbans to the invite tree and the ban list, logging each
 * change once it is made. The tree and the ban list change in separate calls, so their order
 * decides what a failure between them leaves: a ban is written before its member is removed, and
 * lifted only after an invitation has succeeded. A ban of a member runs through removeMember and
 * so logs both a ban and a removal.
 */
#include "app/membership/member_actions.h"

#include <chrono>
#include <optional>

#include "util/hex.h"
#include "util/logger.h"

namespace tiervale::app {

namespace {

using notehold::Ban;
using notehold::BanType;

// Wall-clock time, since a ban's time is stored and must still mean something after a restart.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

util::Status notAllowed(const std::string& why) { return util::Status::error("not allowed: " + why); }

void logUnbanned(const std::string& key, const std::string& by) {
  util::Logger().info("pubkey unbanned", {{"pubkey", key}, {"by", by}});
}

}  // namespace

util::Status inviteMember(const MemberActions& a, const std::string& key, const std::string& inviter) {
  const std::string member = util::lowerHex(key);
  const std::string by = util::lowerHex(inviter);
  std::optional<Ban> ban;
  // Only a member's invitation can succeed; a stranger's is refused by the tree as before.
  if (a.store && a.whitelist.isPublicKeyInWhitelist(by)) {
    util::Result<std::optional<Ban>> found = a.store->GetBan(BanType::Pubkey, member);
    // An unreadable ban list refuses the invitation, as the key might be banned.
    if (!found.ok()) return util::Status::wrap("failed to read the ban list", found.status());
    ban = *found;
    if (ban && !mayLiftBan(a.whitelist, *ban, by)) return ErrPubkeyBanned;
  }
  util::Status st = a.whitelist.addToWhitelist(key, inviter, a.quota);
  if (!st.ok()) return st;
  util::Logger().info("member invited", {{"member", member}, {"by", by}});
  // Lifted only once the invitation stands, so that a refused one leaves the ban as it was.
  if (ban) {
    // A ban that is already gone counts as lifted, since another call may have removed it after
    // the read above. Any other failure is only logged: the member is in the tree by now, so the
    // caller still gets success.
    if (util::Status lifted = a.store->RemoveBan(BanType::Pubkey, member); lifted.ok() || lifted.is(notehold::ErrNoSuchBan))
      logUnbanned(member, by);
    else
      util::logDiagnostic("", "the ban of " + member + " stays although it was invited: " + lifted.message());
  }
  return st;
}

util::Status removeMember(const MemberActions& a, const std::string& target, const std::string& remover) {
  // The tree decides whether remover may do this; its refusal is passed on and nothing is logged.
  util::Status st = a.whitelist.removeFromWhitelist(target, remover);
  if (st.ok())
    util::Logger().info("member removed", {{"member", util::lowerHex(target)}, {"by", util::lowerHex(remover)}});
  return st;
}

util::Status banPubkey(const MemberActions& a, const std::string& key, const std::string& banner,
                       const std::string& reason) {
  if (!a.store) return util::Status::error("this relay keeps no ban list");
  // Membership picks the rule: an ancestor may ban a member, the root alone a stranger. The keys
  // are used as given, without lowering their case, so callers must pass lower case.
  const bool member = a.whitelist.isPublicKeyInWhitelist(key);
  if (member && !a.whitelist.isAncestorOf(banner, key)) return notAllowed("insufficient permissions to delete this");
  if (!member && banner != a.whitelist.rootKey())
    return notAllowed("a key outside the tree is banned by the root alone");
  // The ban first: from then on no door lets the key back in, also while it is removed.
  Ban ban{BanType::Pubkey, key, "", banner, nowSeconds(), reason};
  // A failed write ends here with the member still in the tree.
  if (util::Status st = a.store->PutBan(ban, kMaxBans); !st.ok()) return st;
  util::Logger().info("pubkey banned", {{"pubkey", key}, {"by", banner}, {"reason", reason}});
  if (!member) return {};
  // A removal error is returned only if the key is still a member, and the ban stays even then.
  util::Status removed = removeMember(a, key, banner);
  // Removed meanwhile by someone else: the ban still stands, which is what was asked.
  if (!removed.ok() && a.whitelist.isPublicKeyInWhitelist(key)) return removed;
  return {};
}

util::Status unbanPubkey(const MemberActions& a, const std::string& key, const std::string& lifter) {
  // Without a store no ban can exist, so the answer is the one for a key that is not banned.
  if (!a.store) return notehold::ErrNoSuchBan;
  util::Result<std::optional<Ban>> found = a.store->GetBan(BanType::Pubkey, key);
  if (!found.ok()) return util::Status::wrap("failed to read the ban list", found.status());
  if (!*found) return notehold::ErrNoSuchBan;
  // The right to lift depends on the stored ban, not just on the key, which is why it is read
  // first.
  if (!mayLiftBan(a.whitelist, **found, lifter))
    return notAllowed("only the member who banned the key, or one above it, may lift its ban");
  // An error here, even for a ban that vanished since the read, goes back to the caller and
  // nothing is logged; inviteMember treats that case as done.
  if (util::Status st = a.store->RemoveBan(BanType::Pubkey, key); !st.ok()) return st;
  logUnbanned(key, lifter);
  return {};
}

}  // namespace tiervale::app
