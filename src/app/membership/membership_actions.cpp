#include "app/membership/membership_actions.h"

#include <utility>

#include "app/membership/membership_events.h"
#include "util/hex.h"
#include "util/unix_time.h"

namespace tiervale::app {

const util::Status ErrNoInvitesLeft = util::Status::error("no invites left");
const util::Status ErrRelayKeyIsNoMember = util::Status::error("the relay's own key cannot be a member");

namespace {

// Refused at the moment of the claim: the code's inviter has left, was removed or has
// used up its invites since it asked for the code.
const util::Status ErrNoLongerValid = util::Status::error("invite code no longer valid");
// The newcomer became a member through another claim at the same moment.
const util::Status ErrJoinedMeanwhile = util::Status::error("already a member");



}  // namespace

std::string joinReplyText(const JoinResult& result, const std::string& relayName) {
  using O = JoinResult::Outcome;
  switch (result.outcome) {
    case O::Welcome: return "info: welcome to " + relayName;
    case O::AlreadyMember: return "duplicate: you are already a member of this relay";
    case O::InvalidCode: return "restricted: that is an invalid invite code";
    case O::ExpiredCode: return "restricted: that invite code is expired";
    case O::NoLongerValid: return "restricted: that invite code is no longer valid";
    case O::Banned: return "restricted: " + ErrPubkeyBanned.message();
    case O::Failed: break;
  }
  return "error: " + result.error;
}

MembershipActions::MembershipActions(Whitelist& whitelist, InviteCodes& codes, RelayKey key,
                                     const Settings& settings, notehold::Store& db, util::Logger log)
    : whitelist_(whitelist), codes_(codes), key_(std::move(key)), settings_(settings), db_(db), log_(log) {}

void MembershipActions::setBroadcast(std::function<void(const nostr::Event&)> broadcast) {
  std::lock_guard lock(broadcastMu_);
  broadcast_ = std::move(broadcast);
}

void MembershipActions::setMemberList(std::function<nostr::Event()> list) {
  std::lock_guard lock(broadcastMu_);
  memberList_ = std::move(list);
}

void MembershipActions::setOnMembersGone(
    std::function<void(const std::vector<std::string>& keys, std::string_view door)> gone) {
  std::lock_guard lock(broadcastMu_);
  membersGone_ = std::move(gone);
}

void MembershipActions::tellGone(const std::vector<std::string>& keys, std::string_view door) {
  std::function<void(const std::vector<std::string>&, std::string_view)> gone;
  {
    std::lock_guard lock(broadcastMu_);
    gone = membersGone_;
  }
  if (gone) gone(keys, door);
}

void MembershipActions::publish(const std::vector<nostr::Event>& events) {
  for (const nostr::Event& event : events)
    if (util::Status st = db_.SaveEvent(util::Context::background(), event); !st.ok())
      util::logDiagnostic("", "relay event kind " + std::to_string(event.kind) + " not stored: " + st.message());
  std::function<void(const nostr::Event&)> broadcast;
  std::function<nostr::Event()> list;
  {
    std::lock_guard lock(broadcastMu_);
    broadcast = broadcast_;
    list = memberList_;
  }
  if (!broadcast) return;
  for (const nostr::Event& event : events) broadcast(event);
  if (list) broadcast(list());
}

std::optional<int64_t> MembershipActions::invitesLeft(const std::string& key) const {
  const std::string k = util::lowerHex(key);
  if (!k.empty() && k == whitelist_.rootKey()) return std::nullopt;
  if (!whitelist_.isPublicKeyInWhitelist(k)) return 0;
  int64_t used = static_cast<int64_t>(whitelist_.invitedBy(k).size());
  return used >= settings_.MaxInvitesPerPerson ? 0 : settings_.MaxInvitesPerPerson - used;
}

util::Status MembershipActions::checkBan(const std::string& key, const std::string& inviter, bool& banned) const {
  banned = false;
  if (!bans_) return {};
  util::Result<std::optional<notehold::Ban>> ban = bans_->GetBan(notehold::BanType::Pubkey, util::lowerHex(key));
  if (!ban.ok()) return util::Status::wrap("failed to read the ban list", ban.status());
  if (!*ban) return {};
  if (!mayLiftBan(whitelist_, **ban, util::lowerHex(inviter))) return ErrPubkeyBanned;
  banned = true;
  return {};
}

void MembershipActions::liftBan(const std::string& key, const std::string& by, std::string_view door) {
  util::Status st = bans_->RemoveBan(notehold::BanType::Pubkey, key);
  if (st.ok() || st.is(notehold::ErrNoSuchBan))
    log_.info("moderation: pubkey ban lifted", {{"by", by}, {"pubkey", key}, viaDoor(door)});
  else
    util::logDiagnostic("", "the ban of " + key + " stays although it was invited: " + st.message());
}

util::Status MembershipActions::invite(const std::string& inviter, const std::string& key,
                                       std::string_view door) {
  bool banned = false;
  // Only a member's invitation can succeed: a stranger's is refused by the tree as before.
  util::Status st = util::lowerHex(key) == key_.publicHex ? ErrRelayKeyIsNoMember
                    : whitelist_.isPublicKeyInWhitelist(inviter) ? checkBan(key, inviter, banned)
                                                                 : util::Status();
  // Lifted only once the invitation stands, so that a refused one leaves the ban in place.
  if (st.ok()) st = whitelist_.addToWhitelist(key, inviter, settings_.MaxInvitesPerPerson);
  if (!st.ok()) {
    log_.info("invitation refused", {util::errorField(st), {"by", inviter}, {"pubkey", key}, viaDoor(door)});
    return st;
  }
  const std::string member = util::lowerHex(key);
  log_.info("member invited", {{"by", util::lowerHex(inviter)}, {"pubkey", member}, viaDoor(door)});
  if (banned) liftBan(member, util::lowerHex(inviter), door);
  publish({memberAddedEvent(key_, member, util::unixNow())});
  return st;
}

util::Status MembershipActions::remove(const std::string& deleter, const std::string& target,
                                       std::string_view door, std::vector<std::string>* removedOut) {
  std::vector<std::string> removed;
  util::Status st = whitelist_.removeFromWhitelist(target, deleter, &removed);
  if (!st.ok()) {
    log_.info("removal refused", {util::errorField(st), {"by", deleter}, {"pubkey", target}, viaDoor(door)});
    return st;
  }
  log_.info("member removed", {{"by", util::lowerHex(deleter)},
                               {"pubkey", util::lowerHex(target)},
                               {"removed", std::to_string(removed.size())},
                               viaDoor(door)});
  const int64_t now = util::unixNow();
  std::vector<nostr::Event> events;
  for (const std::string& key : removed) events.push_back(memberRemovedEvent(key_, key, now));
  publish(events);
  tellGone(removed, door);
  if (removedOut) *removedOut = std::move(removed);
  return st;
}

util::Result<std::string> MembershipActions::issueCode(const std::string& member, std::string_view door) {
  if (!whitelist_.isPublicKeyInWhitelist(member)) return ErrNotMember;
  std::optional<int64_t> left = invitesLeft(member);
  if (left && *left <= 0) return ErrNoInvitesLeft;
  auto code = codes_.issue(member, left, util::unixNow());
  if (!code.ok()) {
    log_.info("invite code not issued", {util::errorField(code.status()), {"by", member}, viaDoor(door)});
    return code;
  }
  log_.info("invite code issued", {{"by", util::lowerHex(member)}, viaDoor(door)});
  return code;
}

JoinResult MembershipActions::join(const std::string& key, const std::string& code, std::string_view door) {
  using O = JoinResult::Outcome;
  JoinResult result;
  const std::string newcomer = util::lowerHex(key);
  bool banned = false;  // a ban the owner of the code lifts by it
  if (whitelist_.isPublicKeyInWhitelist(newcomer)) {
    result.outcome = O::AlreadyMember;
  } else {
    util::Status st = codes_.claim(code, util::unixNow(), [&](const InviteCode& c) {
      if (whitelist_.isPublicKeyInWhitelist(newcomer)) return ErrJoinedMeanwhile;
      if (!whitelist_.isPublicKeyInWhitelist(c.inviter)) return ErrNoLongerValid;
      // A code is its owner's invitation: it lets a banned key in when its owner may.
      if (util::Status ban = checkBan(newcomer, c.inviter, banned); !ban.ok()) return ban;
      util::Status added = whitelist_.addToWhitelist(newcomer, c.inviter, settings_.MaxInvitesPerPerson);
      if (added.is(ErrQuotaUsedUp)) return ErrNoLongerValid;
      if (added.ok()) result.inviter = c.inviter;
      return added;
    });
    if (st.ok()) result.outcome = O::Welcome;
    else if (st.is(ErrUnknownCode)) result.outcome = O::InvalidCode;
    else if (st.is(ErrExpiredCode)) result.outcome = O::ExpiredCode;
    else if (st.is(ErrNoLongerValid)) result.outcome = O::NoLongerValid;
    else if (st.is(ErrPubkeyBanned)) result.outcome = O::Banned;
    else if (st.is(ErrJoinedMeanwhile)) result.outcome = O::AlreadyMember;
    else result.error = st.message();
  }
  if (result.outcome == O::Welcome) {
    log_.info("member joined", {{"by", result.inviter}, {"pubkey", newcomer}, viaDoor(door)});
    if (banned) liftBan(newcomer, result.inviter, door);
    publish({memberAddedEvent(key_, newcomer, util::unixNow())});
  } else {
    log_.info("join refused", {{"pubkey", newcomer}, {"reason", joinReplyText(result, "")}, viaDoor(door)});
  }
  return result;
}

util::Status MembershipActions::leave(const std::string& key, std::string_view door) {
  const std::string member = util::lowerHex(key);
  auto moved = whitelist_.leaveWhitelist(member);
  if (!moved.ok()) {
    log_.info("leave refused", {util::errorField(moved.status()), {"pubkey", member}, viaDoor(door)});
    return moved.status();
  }
  log_.info("member left", {{"moved", std::to_string(moved->size())}, {"pubkey", member}, viaDoor(door)});
  publish({memberRemovedEvent(key_, member, util::unixNow())});
  tellGone({member}, door);
  return {};
}

CodeCheck MembershipActions::checkCode(const std::string& code) const {
  using O = JoinResult::Outcome;
  CodeCheck check;
  std::optional<InviteCode> held = codes_.find(code);
  if (!held) return check;
  if (held->expiresAt <= util::unixNow()) {
    check.outcome = O::ExpiredCode;
  } else if (!whitelist_.isPublicKeyInWhitelist(held->inviter) ||
             invitesLeft(held->inviter).value_or(1) <= 0) {
    check.outcome = O::NoLongerValid;
  } else {
    check.outcome = O::Welcome;
    check.inviter = held->inviter;
  }
  return check;
}

}  // namespace tiervale::app
