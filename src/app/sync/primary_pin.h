// The primary's relay key a replica believes. Whoever answers at the primary's address
// names a key in its information document; that key signs the member list the replica
// takes. So the key is pinned: PRIMARY_SELF when the operator gives it, else the first
// one seen, kept in a file beside the replica's database. A document naming any other
// key is refused until an operator acts (sets PRIMARY_SELF, or deletes the file once
// the primary's new key is known to be genuine, and restarts).
//
// The file holds the key as 64 lower-case hex digits and a line feed, replaced all or
// nothing (membership/atomic_file.h).
//
// Thread-safety: none; used by the replica's round thread alone.
#pragma once

#include <string>

#include "util/status.h"

namespace tiervale::app {

// The file in the database directory.
std::string primaryPinPath(const std::string& databasePath);

class PrimaryPin {
 public:
  // configured: PRIMARY_SELF (lower-case hex) or empty; path: the pin file.
  PrimaryPin(std::string configured, std::string path);

  // Reads the pin file, when nothing is configured. Errors: the file system's, or
  // "<path> holds no relay key (64 hex digits)".
  util::Status load();
  // Ok when self is the pinned key, or when nothing is pinned yet: self is then pinned
  // and written to the file (pinnedNow() tells). Errors: "the primary's information
  // document names the key <self>, not the pinned key <pinned> (<where from>)", or the
  // file system's when the first key cannot be kept.
  util::Status check(const std::string& self);
  const std::string& pinned() const { return pinned_; }
  // Whether the last check pinned its key.
  bool pinnedNow() const { return pinnedNow_; }

 private:
  const bool configured_;
  const std::string path_;
  std::string pinned_;
  bool pinnedNow_ = false;
};

}  // namespace tiervale::app
