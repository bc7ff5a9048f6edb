// The relay's own key: it signs the events the relay makes itself (the member list, the
// membership changes, invite codes) and is published as "self" in the information
// document. It is neither the operator's key nor a member.
//
// The key file holds the secret key as 64 hex digits (a final line feed allowed) and must
// be the owner's alone (no permission bits for group or others), as ssh asks of its
// private keys: whoever reads it can speak for the relay, whoever writes it can replace it.
//
// Thread-safety: a RelayKey is an immutable value; loadRelayKey touches only its file.
#pragma once

#include <string>

#include "util/status.h"

namespace tiervale::app {

struct RelayKey {
  std::string secretHex;  // lower case
  std::string publicHex;  // lower case, x-only
};

struct LoadedRelayKey {
  RelayKey key;
  bool created = false;  // the file did not exist and was made with a new key
};

// Reads the key file at path, or creates it (0600, written atomically) with a fresh key
// when it does not exist. Errors: the file system's; "<path> is readable or writable by
// others (mode 0644): chmod 600 it"; "<path> does not hold a secret key (64 hex
// characters)"; "<path> holds no valid secret key".
util::Result<LoadedRelayKey> loadRelayKey(const std::string& path);

}  // namespace tiervale::app
