#include "app/membership/membership_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/membership/atomic_file.h"
#include "app/membership/membership_events.h"
#include "relay/relay_config.h"
#include "util/hex.h"
#include "util/unix_time.h"

namespace tiervale::app {

const util::Status ErrNoInvitesLeft = util::Status::error("no invites left");
const util::Status ErrRelayKeyIsNoMember = util::Status::error("the relay's own key cannot be a member");
const util::Status ErrStillMember = util::Status::error("the key is a member");

namespace {

// Refused at the moment of the claim: the code's inviter has left, was removed or has
// used up its invites since it asked for the code.
const util::Status ErrNoLongerValid = util::Status::error("invite code no longer valid");
// The newcomer became a member through another claim at the same moment.
const util::Status ErrJoinedMeanwhile = util::Status::error("already a member");



// An intent with its common fields; the action's own are set after.
Intent intentOf(IntentAction action, const std::string& by, const std::string& pubkey, std::string_view door,
                int64_t at) {
  Intent intent;
  intent.action = action;
  intent.by = util::lowerHex(by);
  intent.pubkey = util::lowerHex(pubkey);
  intent.door = std::string(door);
  intent.at = at;
  return intent;
}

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
  return relay::prefixed("error", result.error);
}

MembershipActions::MembershipActions(Whitelist& whitelist, InviteCodes& codes, RelayKey key,
                                     const Settings& settings, notehold::Store& db, util::Logger log)
    : whitelist_(whitelist), codes_(codes), key_(std::move(key)), settings_(settings), db_(db), log_(log) {}

// Takes the lock because publish may be copying the callback on another thread. An empty function
// is allowed and means events are stored but not sent.
void MembershipActions::setBroadcast(std::function<void(const nostr::Event&)> broadcast) {
  std::lock_guard lock(broadcastMu_);
  broadcast_ = std::move(broadcast);
}

void MembershipActions::setMemberList(std::function<nostr::Event()> list) {
  std::lock_guard lock(broadcastMu_);
  memberList_ = std::move(list);
}

util::Status MembershipActions::publish(const std::vector<nostr::Event>& events) {
  util::Status first;
  for (const nostr::Event& event : events) {
    util::Status st = db_.SaveEvent(util::Context::background(), event);
    if (st.ok() || st.is(notehold::ErrDupEvent)) continue;
    util::logDiagnostic("", "relay event kind " + std::to_string(event.kind) + " not stored: " + st.message());
    if (first.ok()) first = st;
  }
  std::function<void(const nostr::Event&)> broadcast;
  std::function<nostr::Event()> list;
  {
    std::lock_guard lock(broadcastMu_);
    broadcast = broadcast_;
    list = memberList_;
  }
  if (!broadcast) return first;
  for (const nostr::Event& event : events) broadcast(event);
  if (list) broadcast(list());
  return first;
}

util::Status MembershipActions::begin(Intent& intent) {
  if (!journal_) return {};
  auto id = journal_->record(intent);
  if (!id.ok()) return unavailable(id.status());
  intent.id = *id;
  return {};
}

util::Status MembershipActions::complete(const Intent& intent, RemovalOutcome* out) {
  using A = IntentAction;
  switch (intent.action) {
    case A::Join:
      if (util::Status st = codes_.drop(intent.code, intent.at); !st.ok()) return st;
      [[fallthrough]];
    case A::Invite:
      if (intent.liftBan && bans_) liftBan(intent.pubkey, intent.by, intent.door);
      return publish({memberAddedEvent(key_, intent.pubkey, intent.at)});
    case A::Leave:
    case A::Remove:
    case A::Ban:
    case A::Purge:
      break;
  }
  const std::vector<std::string> leaver{intent.pubkey};
  const std::vector<std::string>& keys = intent.action == A::Leave ? leaver : intent.keys;
  std::vector<nostr::Event> events;
  if (intent.action != A::Purge)
    for (const std::string& k : keys) events.push_back(memberRemovedEvent(key_, k, intent.at));
  util::Status first = publish(events);
  RemovalOutcome local;
  RemovalOutcome& o = out ? *out : local;
  o.removed = keys;
  const LostMembership lost{intent.action, keys, intent.deleteEvents, intent.by, intent.door};
  for (const RemovalStep& step : keys.empty() ? std::vector<RemovalStep>() : steps_) {
    StepResult r = step.run(lost);
    o.deleted += r.deleted;
    if (!r.error.ok()) {
      util::Status err = util::Status::wrap(step.name, r.error);
      if (o.error.ok()) o.error = err;
      if (first.ok()) first = err;
    }
  }
  return first;
}

void MembershipActions::keepPending(Intent intent, bool treeDone, const util::Status& why) {
  util::logDiagnostic("", fmt::format("membership: {} of {} not finished, to be finished at the next start: {}",
                                      actionName(intent.action), intent.pubkey, why.message()));
  if (!journal_) return;
  intent.treeDone = treeDone;
  // A failure here leaves the intent as first recorded, which the start finishes too.
  (void)journal_->record(std::move(intent));
}

void MembershipActions::drop(const Intent& intent) {
  if (!journal_) return;
  using A = IntentAction;
  std::vector<RemovalRecord> removals;
  std::vector<std::string> rejoined;
  if (intent.action == A::Remove || intent.action == A::Ban)
    for (const std::string& k : intent.keys) removals.push_back({k, intent.by, intent.at});
  if (intent.action == A::Invite || intent.action == A::Join) rejoined.push_back(intent.pubkey);
  if (util::Status done = journal_->finish(intent.id, removals, rejoined); !done.ok())
    util::logDiagnostic("", "membership journal not written after a finished " +
                                std::string(actionName(intent.action)) + ": " + done.message());
}

void MembershipActions::abandon(const Intent& intent) {
  if (!journal_ || intent.id.empty()) return;
  if (util::Status st = journal_->finish(intent.id); !st.ok())
    util::logDiagnostic("", "membership journal not written after a refused " + std::string(actionName(intent.action)) +
                                ": " + st.message());
}

void MembershipActions::settle(Intent& intent, RemovalOutcome* out) {
  if (util::Status st = complete(intent, out); !st.ok()) return keepPending(intent, true, st);
  drop(intent);
}

// The count is taken from the tree on each call, so nothing has to be kept in step when invitees
// leave or are removed. With a quota of 5, three invitees leave 2. If the quota was lowered to 2
// meanwhile, the same three give 0 and not -1.
std::optional<int64_t> MembershipActions::invitesLeft(const std::string& key) const {
  const std::string k = util::lowerHex(key);
  // The empty test keeps an empty key from matching an empty root key and being granted unlimited
  // invites.
  if (!k.empty() && k == whitelist_.rootKey()) return std::nullopt;
  if (!whitelist_.isPublicKeyInWhitelist(k)) return 0;
  int64_t used = static_cast<int64_t>(whitelist_.invitedBy(k).size());
  return used >= settings_.MaxInvitesPerPerson ? 0 : settings_.MaxInvitesPerPerson - used;
}

// Has three results: ok with banned false (no ban), ok with banned true (a ban this inviter may
// lift), or an error. A ban list that cannot be read is an error too, so the key is refused rather
// than let in unchecked. Nothing is lifted here; the caller does that after the key has been
// added.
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

// Call only after checkBan has set banned, which proves that bans_ is set, as it is used here
// without a test. key must be in lower case, the spelling checkBan looked up.
void MembershipActions::liftBan(const std::string& key, const std::string& by, std::string_view door) {
  util::Status st = bans_->RemoveBan(notehold::BanType::Pubkey, key);
  // A ban that someone else removed in the meantime counts as lifted. On any other failure the key
  // stays a member with its ban still listed, and only the diagnostic tells of it.
  if (st.ok() || st.is(notehold::ErrNoSuchBan))
    log_.info("moderation: pubkey ban lifted", {{"by", by}, {"pubkey", key}, viaDoor(door)});
  else
    util::logDiagnostic("", "the ban of " + key + " stays although it was invited: " + st.message());
}

util::Status MembershipActions::invite(const std::string& inviter, const std::string& key,
                                       std::string_view door) {
  Intent intent = intentOf(IntentAction::Invite, inviter, key, door, util::unixNow());
  // Only a member's invitation can succeed: a stranger's is refused by the tree as before.
  util::Status st = intent.pubkey == key_.publicHex ? ErrRelayKeyIsNoMember
                    : whitelist_.isPublicKeyInWhitelist(inviter) ? checkBan(key, inviter, intent.liftBan)
                                                                 : util::Status();
  // The ban is lifted only once the invitation stands, so that a refused one leaves it.
  if (st.ok())
    st = whitelist_.addToWhitelist(key, inviter, settings_.MaxInvitesPerPerson,
                                   [&](const std::vector<std::string>&) { return begin(intent); });
  if (!st.ok()) {
    abandon(intent);
    log_.info("invitation refused", {util::errorField(st), {"by", inviter}, {"pubkey", key}, viaDoor(door)});
    return st;
  }
  log_.info("member invited", {{"by", intent.by}, {"pubkey", intent.pubkey}, viaDoor(door)});
  settle(intent, nullptr);
  return st;
}

util::Status MembershipActions::remove(const std::string& deleter, const std::string& target,
                                       std::string_view door, bool deleteEvents, RemovalOutcome* out) {
  return removeAt(deleter, target, door, deleteEvents, util::unixNow(), out);
}

util::Status MembershipActions::removeAt(const std::string& deleter, const std::string& target,
                                         std::string_view door, bool deleteEvents, int64_t at,
                                         RemovalOutcome* out) {
  Intent intent = intentOf(IntentAction::Remove, deleter, target, door, at);
  intent.deleteEvents = deleteEvents;
  util::Status st = whitelist_.removeFromWhitelist(target, deleter, nullptr, [&](const std::vector<std::string>& keys) {
    intent.keys = keys;
    return begin(intent);
  });
  if (!st.ok()) {
    abandon(intent);
    log_.info("removal refused", {util::errorField(st), {"by", deleter}, {"pubkey", target}, viaDoor(door)});
    return st;
  }
  log_.info("member removed", {{"by", intent.by},
                               {"pubkey", intent.pubkey},
                               {"removed", std::to_string(intent.keys.size())},
                               viaDoor(door)});
  settle(intent, out);
  return st;
}

util::Status MembershipActions::ban(const notehold::Ban& ban, uint64_t maxBans, std::string_view door,
                                    RemovalOutcome* out) {
  Intent intent = intentOf(IntentAction::Ban, ban.by, ban.value, door, ban.createdAt);
  intent.reason = ban.reason;
  if (!bans_) return util::Status::error("no ban list");
  if (util::Status st = begin(intent); !st.ok()) return st;
  if (util::Status st = bans_->PutBan(ban, maxBans); !st.ok()) {
    if (journal_) (void)journal_->finish(intent.id);
    return st.is(notehold::ErrBanListFull) || st.message().starts_with("invalid ban") ? st : unavailable(st);
  }
  if (whitelist_.isPublicKeyInWhitelist(intent.pubkey)) {
    util::Status st = removeAt(intent.by, intent.pubkey, door, false, intent.at, out);
    // Removed meanwhile by someone else: the ban still stands, which is what was asked.
    if (!st.ok() && whitelist_.isPublicKeyInWhitelist(intent.pubkey)) {
      keepPending(intent, false, st);
      return st;
    }
  }
  drop(intent);
  return {};
}

util::Status MembershipActions::purge(const std::string& by, const std::string& key, std::string_view door,
                                      RemovalOutcome* out) {
  Intent intent = intentOf(IntentAction::Purge, by, key, door, util::unixNow());
  intent.keys = {util::lowerHex(key)};
  intent.deleteEvents = true;
  if (whitelist_.isPublicKeyInWhitelist(intent.pubkey)) return ErrStillMember;
  if (util::Status st = begin(intent); !st.ok()) return st;
  RemovalOutcome local;
  RemovalOutcome& o = out ? *out : local;
  settle(intent, &o);
  std::vector<util::LogField> fields = {{"by", intent.by}, {"pubkey", intent.pubkey},
                                        {"deleted", std::to_string(o.deleted)}, viaDoor(door)};
  if (!o.error.ok()) fields.insert(fields.begin(), util::errorField(o.error));
  log_.info("moderation: events of a former member deleted", std::move(fields));
  return {};
}

util::Result<std::string> MembershipActions::issueCode(const std::string& member, std::string_view door) {
  if (!whitelist_.isPublicKeyInWhitelist(member)) return ErrNotMember;
  std::optional<int64_t> left = invitesLeft(member);
  if (left && *left <= 0) return ErrNoInvitesLeft;
  // The root's invitations are unbounded, its unused codes are not: past them it is
  // handed its oldest again, so a flood of asks writes nothing.
  auto code = codes_.issue(member, left.value_or(kRootCodesHeld), util::unixNow());
  if (!code.ok()) {
    log_.info("invite code not issued", {util::errorField(code.status()), {"by", member}, viaDoor(door)});
    return code;
  }
  log_.info("invite code issued", {{"by", util::lowerHex(member)}, viaDoor(door)});
  return code;
}

std::vector<InviteCode> MembershipActions::heldCodes(const std::string& member) const {
  return codes_.held(member, util::unixNow());
}

util::Status MembershipActions::withdrawCode(const std::string& member, const std::string& code,
                                             std::string_view door) {
  util::Status st = codes_.withdraw(member, code, util::unixNow());
  if (st.ok()) log_.info("invite code withdrawn", {{"by", util::lowerHex(member)}, viaDoor(door)});
  return st;
}

JoinResult MembershipActions::join(const std::string& key, const std::string& code, std::string_view door) {
  using O = JoinResult::Outcome;
  JoinResult result;
  Intent intent = intentOf(IntentAction::Join, "", key, door, util::unixNow());
  intent.code = code;
  const std::string& newcomer = intent.pubkey;
  util::Status codesWritten;
  if (whitelist_.isPublicKeyInWhitelist(newcomer)) {
    result.outcome = O::AlreadyMember;
  } else {
    util::Status st = codes_.claim(code, intent.at, [&](const InviteCode& c) {
      if (whitelist_.isPublicKeyInWhitelist(newcomer)) return ErrJoinedMeanwhile;
      if (!whitelist_.isPublicKeyInWhitelist(c.inviter)) return ErrNoLongerValid;
      // A code is its owner's invitation: it lets a banned key in when its owner may.
      if (util::Status ban = checkBan(newcomer, c.inviter, intent.liftBan); !ban.ok()) return ban;
      intent.by = c.inviter;
      // Recorded before the tree is written and the code used up, in this hold of the
      // codes' lock: a crash anywhere after leaves the code used and the newcomer in.
      util::Status added = whitelist_.addToWhitelist(newcomer, c.inviter, settings_.MaxInvitesPerPerson,
                                                     [&](const std::vector<std::string>&) { return begin(intent); });
      if (added.is(ErrQuotaUsedUp)) return ErrNoLongerValid;
      if (added.ok()) result.inviter = c.inviter;
      return added;
    }, &codesWritten);
    if (st.ok()) result.outcome = O::Welcome;
    else if (st.is(ErrUnknownCode)) result.outcome = O::InvalidCode;
    else if (st.is(ErrExpiredCode)) result.outcome = O::ExpiredCode;
    else if (st.is(ErrNoLongerValid)) result.outcome = O::NoLongerValid;
    else if (st.is(ErrPubkeyBanned)) result.outcome = O::Banned;
    else if (st.is(ErrJoinedMeanwhile)) result.outcome = O::AlreadyMember;
    else result.error = st.message();
  }
  if (result.outcome != O::Welcome) {
    abandon(intent);
    log_.info("join refused", {{"pubkey", newcomer}, {"reason", joinReplyText(result, "")}, viaDoor(door)});
    return result;
  }
  log_.info("member joined", {{"by", result.inviter}, {"pubkey", newcomer}, viaDoor(door)});
  // A codes file not written still holds the code: the start takes it out.
  if (!codesWritten.ok()) keepPending(intent, true, codesWritten);
  else settle(intent, nullptr);
  return result;
}

util::Status MembershipActions::leave(const std::string& key, std::string_view door) {
  Intent intent = intentOf(IntentAction::Leave, "", key, door, util::unixNow());
  auto moved = whitelist_.leaveWhitelist(intent.pubkey,
                                         [&](const std::vector<std::string>&) { return begin(intent); });
  if (!moved.ok()) {
    abandon(intent);
    log_.info("leave refused", {util::errorField(moved.status()), {"pubkey", intent.pubkey}, viaDoor(door)});
    return moved.status();
  }
  log_.info("member left", {{"moved", std::to_string(moved->size())}, {"pubkey", intent.pubkey}, viaDoor(door)});
  settle(intent, nullptr);
  return {};
}

util::Status MembershipActions::redoTree(Intent& intent) {
  using A = IntentAction;
  const std::string& root = whitelist_.rootKey();
  switch (intent.action) {
    case A::Invite:
    case A::Join:
      if (whitelist_.isPublicKeyInWhitelist(intent.pubkey)) return {};
      return whitelist_.addToWhitelist(intent.pubkey, intent.by);
    case A::Leave:
      if (!whitelist_.isPublicKeyInWhitelist(intent.pubkey)) return {};
      return whitelist_.leaveWhitelist(intent.pubkey).status();
    case A::Ban:
      if (bans_) {
        auto held = bans_->GetBan(notehold::BanType::Pubkey, intent.pubkey);
        if (!held.ok()) return held.status();
        notehold::Ban ban{notehold::BanType::Pubkey, intent.pubkey, "", intent.by, intent.at, intent.reason};
        // No bound: the ban was admitted under it when it was asked for.
        if (!*held)
          if (util::Status st = bans_->PutBan(ban, UINT64_MAX); !st.ok()) return st;
      }
      if (intent.keys.empty() && whitelist_.isPublicKeyInWhitelist(intent.pubkey))
        intent.keys.push_back(intent.pubkey);
      [[fallthrough]];
    case A::Remove:
      // Taken out as the root, whose authority covers anyone: the remover's was checked.
      for (size_t i = 0; i < intent.keys.size(); ++i) {
        if (!whitelist_.isPublicKeyInWhitelist(intent.keys[i])) continue;
        std::vector<std::string> removed;
        if (util::Status st = whitelist_.removeFromWhitelist(intent.keys[i], root, &removed); !st.ok()) return st;
        for (const std::string& k : removed)
          if (std::find(intent.keys.begin(), intent.keys.end(), k) == intent.keys.end()) intent.keys.push_back(k);
      }
      return {};
    case A::Purge:
      return {};
  }
  return {};
}

void MembershipActions::resume() {
  if (!journal_) return;
  for (Intent intent : journal_->pending()) {
    util::Status st = intent.treeDone ? util::Status() : redoTree(intent);
    RemovalOutcome outcome;
    if (st.ok()) st = complete(intent, &outcome);
    std::vector<util::LogField> fields = {{"action", std::string(actionName(intent.action))},
                                          {"pubkey", intent.pubkey},
                                          {"by", intent.by},
                                          {"keys", std::to_string(intent.keys.size())},
                                          {"deleted", std::to_string(outcome.deleted)},
                                          viaDoor(intent.door)};
    if (!st.ok()) {
      fields.insert(fields.begin(), util::errorField(st));
      log_.info("membership: unfinished change not finished, kept for the next start", std::move(fields));
      continue;
    }
    log_.info("membership: unfinished change finished", std::move(fields));
    drop(intent);
  }
}

// Looks without claiming, so the answer can be outdated by the time of join, which checks
// everything again. Bans are not considered, as the newcomer's key is not known here.
CodeCheck MembershipActions::checkCode(const std::string& code) const {
  using O = JoinResult::Outcome;
  CodeCheck check;
  std::optional<InviteCode> held = codes_.find(code);
  if (!held) return check;
  // A code whose expiry equals the current second already counts as expired.
  if (held->expiresAt <= util::unixNow()) {
    check.outcome = O::ExpiredCode;
  } else if (!whitelist_.isPublicKeyInWhitelist(held->inviter) ||
             invitesLeft(held->inviter).value_or(1) <= 0) {
    check.outcome = O::NoLongerValid;
  } else {
    // Reached by the root's codes too: its invitesLeft is empty, and value_or(1) above reads that
    // as one still left.
    check.outcome = O::Welcome;
    check.inviter = held->inviter;
  }
  return check;
}

}  // namespace tiervale::app
