// Who reads as a member reads: a member, or one of the keys the operator lists in
// REPLICA_KEYS (another relay's own key, that of a replica or of a relay syncing from this
// one). Such a key reads whatever members read, members-only things included, but is no
// member: it publishes nothing, invites nobody and appears in no member list, since the
// Whitelist never holds it.
//
// Every rule that lets members only read (READ_ACCESS=members, and whatever is for members
// alone) asks readsAsMember, so that a replica sees the same.
//
// Thread-safety: the keys are fixed at construction; readsAsMember is as thread-safe as
// the Whitelist's lookups (any thread).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "app/membership/whitelist.h"

namespace tiervale::app {

class MemberReaders {
 public:
  // members must outlive the object; replicaKeys: 64-hex-digit keys, any case.
  MemberReaders(const Whitelist& members, const std::vector<std::string>& replicaKeys);

  // Whether key (any case) reads as a member: a member, or a listed replica key. Never
  // the empty key (a visitor who has not authenticated).
  bool readsAsMember(const std::string& key) const;
  // Whether key (any case) is a listed replica key.
  bool isReplicaKey(const std::string& key) const;

 private:
  const Whitelist& members_;
  std::unordered_set<std::string> replicaKeys_;  // lower case
};

}  // namespace tiervale::app
