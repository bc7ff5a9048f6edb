// The membership tree: member key -> inviter key, the root's inviter being "". Held in
// memory and kept in the membership file, rewritten whole (all or nothing) after every
// change.
//
// Thread-safety: one readers-writer lock guards the map and the file. Readers hold it
// shared for their lookup or walk; addToWhitelist and removeFromWhitelist hold it
// exclusively from their first check until the file is written. Nothing waits on
// anything else while holding it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

class Whitelist {
 public:
  // path: the membership file; rootKey: RELAY_PUBKEY, which seeds a new file.
  Whitelist(std::string path, std::string rootKey);

  // Reads the file, or creates it holding the root alone when missing.
  util::Status loadWhitelist();

  bool isPublicKeyInWhitelist(const std::string& key) const;
  size_t memberCount() const;
  std::vector<std::string> invitedBy(const std::string& inviter) const;
  bool hasInvitedAtLeast(const std::string& inviter, int64_t n) const;
  bool isAncestorOf(const std::string& ancestor, const std::string& target) const;

  util::Status addToWhitelist(const std::string& pubkey, const std::string& inviter);
  util::Status removeFromWhitelist(const std::string& target, const std::string& deleter);

 private:
  util::Status saveWhitelist();                                 // lock held
  void removeDescendantsFromWhitelist(const std::string& key);  // lock held
  bool isAncestorOfLocked(const std::string& ancestor, const std::string& target) const;

  const std::string path_;
  const std::string rootKey_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> members_;  // guarded by mu_
};

}  // namespace tiervale::app
