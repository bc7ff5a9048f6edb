// The membership changes, one function per action, whichever door they come through:
// the web pages, the relay protocol (join and leave requests, invite codes) or the
// management API. Each changes the tree (whitelist.h) and the invite codes
// (invite_codes.h), publishes the relay's event about it (8000 for a member added, one
// 8001 per member removed: stored, then sent to live subscriptions) and writes one log
// line on standard output naming the action, the keys and the door.
//
// A change that writes more than one place is recorded in the journal
// (membership_journal.h) before its first write (inside the tree's exclusive hold, so
// the keys it touches are exactly those recorded), and each later step is idempotent;
// resume() finishes at start what a crash cut short. Keys that lose membership then go
// through the removal steps (removal_steps.h) in the order they were added.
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
#include "app/membership/membership_journal.h"
#include "app/membership/removal_steps.h"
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

// What a change that takes keys out of the tree did.
struct RemovalOutcome {
  std::vector<std::string> removed;  // the keys that lost membership, the key asked for first
  uint64_t deleted = 0;              // by the removal steps, durable
  util::Status error;  // the first step's failure: the change stands and is finished at start
};

// purge: the key is a member (its events are its own to delete).
extern const util::Status ErrStillMember;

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

  // The ban list of pubkey bans (pubkey_bans.h); without one (tests of the tree alone)
  // nothing is banned. Set before serving.
  void useBanList(notehold::LMDBBackend& store) { bans_ = &store; }
  // The journal that makes changes whole across crashes; without one (tests of the tree
  // alone) nothing is recorded. Set before serving, after loading it.
  void useJournal(MembershipJournal& journal) { journal_ = &journal; }
  const MembershipJournal* journal() const { return journal_; }
  // Appends a step that every loss of membership runs (removal_steps.h). Before serving.
  void addRemovalStep(RemovalStep step) { steps_.push_back(std::move(step)); }

  // Finishes every change the journal holds, oldest first, before the relay serves;
  // logs "membership: unfinished <action> finished" (or "... not finished" with the
  // error, the change then kept for the next start) for each.
  void resume();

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
  // deleter removes target with its subtree (Whitelist::removeFromWhitelist's errors), then
  // runs the removal steps over the removed keys, deleteEvents telling them to delete
  // what the keys published. out, when given, receives what was done.
  util::Status remove(const std::string& deleter, const std::string& target, std::string_view door,
                      bool deleteEvents = false, RemovalOutcome* out = nullptr);
  // Puts ban (of type Pubkey, at most maxBans entries: PutBan's errors) and, when its key
  // is a member, removes it with its subtree as ban.by, running the removal steps. The
  // caller has checked ban.by's authority. A removal that fails leaves the ban standing
  // and the change recorded, so the next start finishes it; its error is returned.
  util::Status ban(const notehold::Ban& ban, uint64_t maxBans, std::string_view door,
                   RemovalOutcome* out = nullptr);
  // Runs the removal steps, deleting events, over key, which is no member (else
  // ErrStillMember): a moderator asking again for a former member's events to go. The
  // caller has checked by's authority.
  util::Status purge(const std::string& by, const std::string& key, std::string_view door,
                     RemovalOutcome* out = nullptr);
  // An invite code for member (InviteCodes::issue, holding at most its invites left).
  // Errors: ErrNotMember, ErrNoInvitesLeft, the file system's.
  util::Result<std::string> issueCode(const std::string& member, std::string_view door);
  // member's invite codes still valid now, oldest first.
  std::vector<InviteCode> heldCodes(const std::string& member) const;
  // member withdraws its code (InviteCodes::withdraw's errors), logged "invite code withdrawn".
  util::Status withdrawCode(const std::string& member, const std::string& code, std::string_view door);
  // key claims code and becomes a member invited by the code's inviter, whose quota is
  // checked now.
  JoinResult join(const std::string& key, const std::string& code, std::string_view door);
  // key leaves; its invitees move up (Whitelist::leaveWhitelist's errors).
  util::Status leave(const std::string& key, std::string_view door);

  CodeCheck checkCode(const std::string& code) const;

 private:
  // Stores the relay's events about one change (one stored already counts as stored)
  // and sends them to live subscriptions, then the member list. Returns the first failed
  // store's error.
  util::Status publish(const std::vector<nostr::Event>& events);
  // Records intent before the first write; its id goes into intent. No journal: nothing.
  util::Status begin(Intent& intent);
  // The steps after the tree's, all idempotent: the code used up, the ban lifted, the
  // relay's events, the removal steps.
  util::Status complete(const Intent& intent, RemovalOutcome* out);
  // After the tree's step: complete, then drop the intent, or keep it for the next start
  // when a step failed.
  void settle(Intent& intent, RemovalOutcome* out);
  // Drops a finished intent from the journal with what it leaves on record.
  void drop(const Intent& intent);
  // remove, its relay events dated at.
  util::Status removeAt(const std::string& deleter, const std::string& target, std::string_view door,
                        bool deleteEvents, int64_t at, RemovalOutcome* out);
  // The tree's step of intent again, as the start finishes it: adds or takes out what is
  // not yet so, without the checks the change passed when it was asked for.
  util::Status redoTree(Intent& intent);
  // Keeps the intent for the next start after a failed step (logged).
  void keepPending(Intent intent, bool treeDone, const util::Status& why);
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
  MembershipJournal* journal_ = nullptr;   // set before serving
  std::vector<RemovalStep> steps_;         // set before serving
  const util::Logger log_;
  std::mutex broadcastMu_;
  std::function<void(const nostr::Event&)> broadcast_;  // guarded by broadcastMu_
  std::function<nostr::Event()> memberList_;            // guarded by broadcastMu_
};

}  // namespace tiervale::app
