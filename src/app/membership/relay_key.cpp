/*
 * Loads the relay's key pair from its file, or makes and saves a new one; the file holds just the
 * secret, from which the public half is derived on each load.
 */
#include "app/membership/relay_key.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/membership/atomic_file.h"
#include "nostr/crypto.h"
#include "util/hex.h"

namespace tiervale::app {

util::Result<LoadedRelayKey> loadRelayKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Anything but a missing file is an error: making a new key after, say, a denied stat could
    // replace the relay's existing identity.
    if (errno != ENOENT) return fileError("stat", path);
    nostr::KeyPair fresh = nostr::generateKeyPair();
    if (util::Status s = replaceFile(path, fresh.secretHex + "\n", FileAccess::OwnerOnly); !s.ok())
      return s;
    return LoadedRelayKey{{util::lowerHex(fresh.secretHex), util::lowerHex(fresh.publicHex)}, true};
  }
  // 0644 & 077 leaves 044 and is refused; 0600 leaves 0 and passes.
  if ((st.st_mode & 077) != 0)
    return util::Status::error(fmt::format("{} is readable or writable by others (mode {:04o}): chmod 600 it",
                                           path, st.st_mode & 07777));
  auto content = readWholeFile(path);
  if (!content.ok()) return content.status();
  std::string text = content->value_or("");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!util::isHex(text, 64))
    return util::Status::error(path + " does not hold a secret key (64 hex characters)");
  std::optional<std::string> pub = nostr::publicKeyOf(text);
  if (!pub) return util::Status::error(path + " holds no valid secret key");
  return LoadedRelayKey{{util::lowerHex(text), util::lowerHex(*pub)}, false};
}

}  // namespace tiervale::app
