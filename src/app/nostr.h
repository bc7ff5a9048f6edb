// Profile lookup: a key's kind-0 profile from the cache, the relay's own store, or public
// relays (after learning the key's outbox relays from its relay list), with labels for
// the pages.
//
// Thread-safety: a LookupSystem may be used from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "notehold/store.h"
#include "util/context.h"

namespace tiervale::app {

struct Profile {
  std::string pubkey;
  std::optional<nostr::Event> event;  // the kind-0 event it came from
  std::string name, displayName, about, website, picture, banner, nip05, lud16;
};

// The profile's name, else its display name, else the npub's first 7 characters, "…"
// and its last 5.
std::string profileLabel(const Profile& profile);

struct LookupConfig {
  std::vector<std::string> relayListRelays;
  std::vector<std::string> profileRelays;
  bool allowPrivateRelays = false;
};

class LookupSystem {
 public:
  LookupSystem(LookupConfig config, notehold::Store* store);
  ~LookupSystem();

  // Never fails: when nothing is found, the profile holds only the key.
  Profile lookupProfile(const util::Context& ctx, const std::string& pubkey);
  // The same; a profile found on public relays is also stored through Publish.
  Profile lookupProfileAndStore(const util::Context& ctx, const std::string& pubkey);

  notehold::Store* store() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiervale::app
