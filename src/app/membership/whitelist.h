// The membership tree: member key -> inviter key, the root's inviter being "". Held in
// memory and kept in the membership file (membership_file.h), rewritten whole, all or
// nothing, after every change; a change whose write fails is undone.
//
// One key is one member: keys are held in lower case, and every operation takes key
// texts in either case (the root, invitations, removals, lookups), so no spelling of a
// key can be a second member, a second quota or a way around a removal.
//
// Thread-safety: one readers-writer lock guards the map and the file. Readers hold it
// shared for their lookup or walk; addToWhitelist and removeFromWhitelist hold it
// exclusively from their first check until the file is written, so a check and the change
// it permits are one step and two writes never overlap. Nothing waits on anything outside
// this class while holding it; callers must not call back in while holding anything that
// another Whitelist caller waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/membership/membership_file.h"
#include "util/status.h"

namespace tiervale::app {

// The inviter has used up its invite quota (recognise it with is()).
extern const util::Status ErrQuotaUsedUp;
// leaveWhitelist: the key is no member; the root may not leave.
extern const util::Status ErrNotMember;
extern const util::Status ErrRootCannotLeave;

// Called under the exclusive lock once a change is made in memory, before the file is
// written, with the keys the change adds or takes out (the key asked for first): where a
// caller records the change durably before its first write. An error undoes the change
// (the file is not touched) and is the change's answer.
using BeforeWrite = std::function<util::Status(const std::vector<std::string>& keys)>;

class Whitelist {
 public:
  // path: the membership file; rootKey: RELAY_PUBKEY, which seeds a missing file.
  Whitelist(std::string path, std::string rootKey);

  // Reads the file into the (empty) map (a mirror starts with the root alone). A missing file is created holding the root alone.
  // Errors: the file system's ("open ./users.json: Permission denied"), or the decoder's
  // prefixed with "decode <path>: ". The keys read are not checked, and the root is not
  // added to a file that lacks it. A key the file gives in two spellings is one member
  // (the first entry wins); each entry left out is logged, and the next change writes the
  // file in lower case. Call once, before any other thread uses the map.
  util::Status loadWhitelist();

  // Makes this the member list of a read replica of primaryUrl (call before
  // loadWhitelist): the members are those mirrorMembers gives, held in memory only; the
  // file is never read or written, and every change is refused with replicaRefusal().
  void mirrorPrimary(std::string primaryUrl);
  bool isMirror() const { return !primaryUrl_.empty(); }
  // The primary a replica follows (its relay URL); "" for a primary.
  const std::string& primaryUrl() const { return primaryUrl_; }
  // "this relay is a read replica: the member tree is kept on the primary, <URL>".
  util::Status replicaRefusal() const;
  // A mirror's members from now on: the root and every valid key of keys (any case; the
  // others are left out), flat under the root, since the primary's list names no
  // inviters. Returns the keys that became and that stopped being members.
  struct MirrorChange {
    std::vector<std::string> added, removed;
  };
  MirrorChange mirrorMembers(const std::vector<std::string>& keys);

  // Whether key is a member. The empty key never is, whatever the file holds: it is the
  // identity of a visitor who is not logged in.
  bool isPublicKeyInWhitelist(const std::string& key) const;
  size_t memberCount() const;
  // Every member with its inviter, in ascending order of the keys (the file's order).
  std::vector<std::pair<std::string, std::string>> entries() const;
  // Every member, in lower case, in no defined order.
  std::vector<std::string> members() const;
  // The root's key, in lower case.
  const std::string& rootKey() const { return rootKey_; }
  // The members whose inviter is inviter, in no defined order ("" gives the root).
  std::vector<std::string> invitedBy(const std::string& inviter) const;
  // Whether inviter has at least n invitees that are still members. For n <= 0 the answer
  // is yes whenever the map has any entry (such a quota lets only the root invite, which
  // the caller exempts).
  bool hasInvitedAtLeast(const std::string& inviter, int64_t n) const;
  // Whether ancestor is on target's chain of inviters. Never for an empty ancestor, never
  // for oneself; ends (answering no) on a hand-made cycle.
  bool isAncestorOf(const std::string& ancestor, const std::string& target) const;

  // Checks, in this order: the inviter is a member ("pubkey %s doesn't have permission to
  // invite", the inviter in lower case), pubkey is a valid public key ("pubkey invalid: %s",
  // the text as given), pubkey in any spelling is not yet a member ("pubkey already in
  // whitelist: %s", in lower case); then adds it in lower case and writes the file. When
  // the write fails the addition is undone (the map and the file stay as they were, and
  // it is logged) and the file system's error is returned.
  // With a quota, an inviter other than the root that has already invited that many
  // current members is refused first, with ErrQuotaUsedUp, inside the same exclusive hold:
  // two invitations at once cannot both take the last place.
  util::Status addToWhitelist(const std::string& pubkey, const std::string& inviter,
                              std::optional<int64_t> quota = std::nullopt, const BeforeWrite& before = {});
  // Removes target and its whole subtree when deleter is a proper ancestor of it (else
  // "insufficient permissions to delete this"), then writes the file; when the write
  // fails the removal is undone as in addToWhitelist. removed, when given, receives the
  // keys that lost membership (target first).
  util::Status removeFromWhitelist(const std::string& target, const std::string& deleter,
                                   std::vector<std::string>* removed = nullptr, const BeforeWrite& before = {});
  // The member key leaves on its own: its invitees, with their subtrees, move up to its
  // inviter; nobody else loses membership. Returns the invitees that moved. Errors:
  // ErrNotMember, ErrRootCannotLeave, or the file system's, the change then undone as
  // in addToWhitelist.
  util::Result<std::vector<std::string>> leaveWhitelist(const std::string& key, const BeforeWrite& before = {});

 private:
  // What one change did, to take it back.
  struct Change {
    std::vector<std::string> added;
    Members removed;
  };
  // Runs before with keys, then writes the file after change; when either fails, undoes
  // the change and (after a failed write) writes the file again from the map as it was,
  // in case the failure came after the file was replaced (its directory's sync). mu_ held
  // exclusively.
  util::Status saveWhitelist(const Change& change, const std::vector<std::string>& keys,
                             const BeforeWrite& before);
  // Takes every member below key out of the map and returns them. mu_ held exclusively.
  Members removeDescendantsFromWhitelist(const std::string& key);
  bool hasInvitedAtLeastLocked(const std::string& inviter, int64_t n) const;
  bool isAncestorOfLocked(const std::string& ancestor, const std::string& target) const;

  const std::string path_;
  const std::string rootKey_;
  std::string primaryUrl_;  // set before any other thread uses the object
  mutable std::shared_mutex mu_;
  Members members_;  // guarded by mu_
};

}  // namespace tiervale::app
