#include "app/sync/primary_pin.h"

#include "app/membership/atomic_file.h"
#include "nostr/crypto.h"
#include "util/hex.h"

namespace tiervale::app {

std::string primaryPinPath(const std::string& databasePath) { return databasePath + "/primary-self"; }

PrimaryPin::PrimaryPin(std::string configured, std::string path)
    : configured_(!configured.empty()), path_(std::move(path)), pinned_(std::move(configured)) {}

util::Status PrimaryPin::load() {
  if (configured_) return {};
  auto content = readWholeFile(path_);
  if (!content.ok()) return content.status();
  if (!*content) return {};
  std::string key = **content;
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!nostr::isValidPublicKey(key)) return util::Status::error(path_ + " holds no relay key (64 hex digits)");
  pinned_ = util::lowerHex(key);
  return {};
}

util::Status PrimaryPin::check(const std::string& self) {
  pinnedNow_ = false;
  const std::string key = util::lowerHex(self);
  if (pinned_.empty()) {
    if (util::Status st = replaceFile(path_, key + "\n", FileAccess::KeepOrShared); !st.ok()) return st;
    pinned_ = key;
    pinnedNow_ = true;
    return {};
  }
  if (key == pinned_) return {};
  return util::Status::error("the primary's information document names the key " + key + ", not the pinned key " +
                             pinned_ + " (" + (configured_ ? "PRIMARY_SELF" : path_) + ")");
}

}  // namespace tiervale::app
