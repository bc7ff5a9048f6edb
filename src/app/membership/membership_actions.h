// The membership changes, one function per action, whichever door they come through:
// the web pages, the relay protocol (join and leave requests, invite codes) or the
// management API. Each changes the tree (whitelist.h) and the invite codes
// (invite_codes.h), publishes the relay's event about it (8000 for a member added, one
// 8001 per member removed: stored, then sent to live subscriptions) and writes one log
// line on standard output naming the action, the keys and the door.
//
// Thread-safety: every action may run on any thread at once with the others; the tree
// and the codes guard themselves, and a claim holds the codes' lock around its admission
// so that a code admits one newcomer at most.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/membership/invite_codes.h"
#include "app/membership/pubkey_bans.h"
#include "app/membership/relay_key.h"
#include "app/membership/whitelist.h"
#include "app/settings.h"
#include "nostr/event.h"
#include "notehold/lmdb_backend.h"
#include "notehold/store.h"
#include "util/logger.h"
#include "util/status.h"

namespace tiervale::app {

// Where an action came from, as the log line names it.
inline constexpr std::string_view kDoorWeb = "web";
inline constexpr std::string_view kDoorRelay = "nip43";
inline constexpr std::string_view kDoorApi = "nip86";
// The log field that names the door.
inline util::LogField viaDoor(std::string_view door) { return {"via", std::string(door)}; }

// issueCode: the asker has no invites left.
extern const util::Status ErrNoInvitesLeft;
// invite: the key is the relay's own, which signs for the relay and is never a member.
extern const util::Status ErrRelayKeyIsNoMember;

struct JoinResult {
  enum class Outcome { Welcome, AlreadyMember, InvalidCode, ExpiredCode, NoLongerValid, Banned, Failed };
  Outcome outcome = Outcome::Failed;
  std::string inviter;  // for Welcome
  std::string error;    // for Failed: the file system's text
};

// The reply texts of a join, with their machine-readable prefix: "info: welcome to
// <relayName>", "duplicate: you are already a member of this relay", "restricted: that
// is an invalid invite code", "restricted: that invite code is expired", "restricted:
// that invite code is no longer valid", "restricted: pubkey is banned", "error: <text>".
std::string joinReplyText(const JoinResult& result, const std::string& relayName);

// What a code is worth now, for a page that shows it before it is claimed. inviter is
// set only when the code is valid.
struct CodeCheck {
  JoinResult::Outcome outcome = JoinResult::Outcome::InvalidCode;  // Welcome: valid
  std::string inviter;
};

class MembershipActions {
 public:
  // All referenced objects outlive this one. The quota is settings.MaxInvitesPerPerson;
  // the store receives the relay's events.
  MembershipActions(Whitelist& whitelist, InviteCodes& codes, RelayKey key, const Settings& settings,
                    notehold::Store& db, util::Logger log);

  // Where the relay's events go after they are stored (the server's live subscriptions).
  // Set once the server exists; until then they are only stored.
  void setBroadcast(std::function<void(const nostr::Event&)> broadcast);
  // The member list as it stands, sent (never stored) to live subscriptions after each
  // change, so that a client following the list sees it change. Set before serving.
  void setMemberList(std::function<nostr::Event()> list);

  // Told, after the tree and the relay's events, of the keys that left the community by
  // a removal or a leave (the rooms they leave with it). Set before serving.
  void setOnMembersGone(std::function<void(const std::vector<std::string>& keys, std::string_view door)> gone);

  // The ban list of pubkey bans (pubkey_bans.h); without one (tests of the tree alone)
  // nothing is banned. Set before serving.
  void useBanList(notehold::LMDBBackend& store) { bans_ = &store; }

  const RelayKey& relayKey() const { return key_; }
  const Whitelist& whitelist() const { return whitelist_; }

  // Invites still open to key: nullopt without bound (the root), 0 for a key that is no
  // member.
  std::optional<int64_t> invitesLeft(const std::string& key) const;

  // inviter invites key (Whitelist::addToWhitelist with the quota: its errors), unless key
  // is the relay's own (ErrRelayKeyIsNoMember). A banned key is refused with
  // ErrPubkeyBanned unless inviter may lift the ban; then the invitation lifts it (logged
  // "moderation: pubkey ban lifted").
  util::Status invite(const std::string& inviter, const std::string& key, std::string_view door);
  // deleter removes target with its subtree (Whitelist::removeFromWhitelist's errors).
  // removedOut, when given, receives the keys that lost membership (target first).
  util::Status remove(const std::string& deleter, const std::string& target, std::string_view door,
                      std::vector<std::string>* removedOut = nullptr);
  // An invite code for member (InviteCodes::issue, holding at most its invites left).
  // Errors: ErrNotMember, ErrNoInvitesLeft, the file system's.
  util::Result<std::string> issueCode(const std::string& member, std::string_view door);
  // key claims code and becomes a member invited by the code's inviter, whose quota is
  // checked now.
  JoinResult join(const std::string& key, const std::string& code, std::string_view door);
  // key leaves; its invitees move up (Whitelist::leaveWhitelist's errors).
  util::Status leave(const std::string& key, std::string_view door);

  CodeCheck checkCode(const std::string& code) const;

 private:
  // Stores the relay's events about one change and sends them to live subscriptions,
  // then the member list; a failed store is logged, the change having been made.
  void publish(const std::vector<nostr::Event>& events);
  void tellGone(const std::vector<std::string>& keys, std::string_view door);
  // The ban of key that inviter may not lift: ErrPubkeyBanned; nullopt-like ok when none
  // stands in the way. banned is set when a ban is there that the invitation will lift.
  util::Status checkBan(const std::string& key, const std::string& inviter, bool& banned) const;
  // After an invitation that a ban stood before: lifts it.
  void liftBan(const std::string& key, const std::string& by, std::string_view door);

  Whitelist& whitelist_;
  InviteCodes& codes_;
  const RelayKey key_;
  const Settings& settings_;
  notehold::Store& db_;
  notehold::LMDBBackend* bans_ = nullptr;  // set before serving
  const util::Logger log_;
  std::mutex broadcastMu_;
  std::function<void(const nostr::Event&)> broadcast_;  // guarded by broadcastMu_
  std::function<nostr::Event()> memberList_;            // guarded by broadcastMu_
  std::function<void(const std::vector<std::string>&, std::string_view)> membersGone_;  // guarded by broadcastMu_
};

}  // namespace tiervale::app
