// Profile lookup: a key's kind-0 profile from the cache, the relay's own store, or public
// relays (after learning the key's outbox relays from its relay list), with labels for
// the pages.
//
// A lookup never fails: relays that cannot be reached or say nothing, and time limits
// that pass, give a profile holding only the key, which is cached like any other result
// (6 hours, room for 1000 keys; relay lists likewise). The outside work is bounded by the
// caller's context: 2 seconds for the relay list and 3 for the profile, each cut short
// when the caller's context ends first.
//
// Background lookups run on the system's own threads, at most 16 at once, each key once
// however many pages or warm-ups ask for it; a page's requests go before warm-ups.
//
// Thread-safety: a LookupSystem may be used from any number of threads; lookups block
// the calling thread while they wait for relays.
#pragma once

#include <chrono>
#include <functional>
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

// Reads a kind-0 event whose content is a JSON object whose members name, display_name,
// about, website, picture, banner, nip05 and lud16, where present, are strings or null
// (other members are ignored). nullopt for any other event.
std::optional<Profile> profileFromEvent(const nostr::Event& event);

// The profile's name, else its display name, else the npub's first 7 characters, "…"
// and its last 5. A key that has no npub form is shown as it is.
std::string profileLabel(const Profile& profile);

// Where a lookup's answer came from: the cache, the relay's own store, public relays, or
// nowhere (a profile holding only the key).
enum class ProfileSource { Cache, Store, Remote, None, kSources };

struct LookupConfig {
  std::vector<std::string> relayListRelays;  // asked for relay lists; trusted
  std::vector<std::string> profileRelays;    // asked for profiles; trusted
  // Lets members' own outbox relays be at non-public addresses.
  bool allowPrivateRelays = false;
  // The caches' clock; steady time when empty (tests move it forward).
  std::function<std::chrono::steady_clock::time_point()> cacheClock;
  // How often keepWarm scans the members (tests shorten it).
  std::chrono::steady_clock::duration warmScanEvery = std::chrono::seconds(10);
  // Hears where each answer came from (metrics): every lookup, in the foreground or the
  // background, and every local answer; the checks of a prefetch are not answers. May be
  // empty. Called on the looking-up thread.
  std::function<void(ProfileSource)> counted;
};

class LookupSystem {
 public:
  LookupSystem(LookupConfig config, notehold::Store* store);
  ~LookupSystem();

  // Never fails: when nothing is found, the profile holds only the key.
  Profile lookupProfile(const util::Context& ctx, const std::string& pubkey);
  // The same; a profile found on public relays is also stored through Publish (the
  // outcome is ignored).
  Profile lookupProfileAndStore(const util::Context& ctx, const std::string& pubkey);

  // The cached profile, else the one in the relay's own store (then cached; a profile
  // stored since "nothing found" was cached wins), else the key-only profile. Never waits
  // on the network.
  Profile localProfile(const util::Context& ctx, const std::string& pubkey);

  // lookupProfile (store false) or lookupProfileAndStore (store true) that waits on the
  // network until deadline at most: a lookup not done by then goes on in the background,
  // caches (and stores) what it finds, and the key-only profile is returned now.
  Profile lookupProfileBefore(const util::Context& ctx, const std::string& pubkey,
                              std::chrono::steady_clock::time_point deadline, bool store);

  // For a page about to name every key: starts a background lookup (storing what it finds)
  // for each key that is neither cached nor stored, and waits until they are done or
  // deadline passes, whichever comes first. The page then renders with localProfile.
  void prefetchProfilesAndStore(const util::Context& ctx, const std::vector<std::string>& keys,
                                std::chrono::steady_clock::time_point deadline);

  // Keeps the given keys' profiles warm from now on: every warmScanEvery (the first time
  // one interval from now) a thread looks up, in the background, every key of members() that
  // has no cached answer or one that expires within the half hour, at most
  // kWarmLookupsPerSecond lookups a second after a first burst of 16. Called once.
  void keepWarm(std::function<std::vector<std::string>()> members);

  // Ends background lookups: those running are cut short, queued ones dropped, and later
  // requests ignored. Returns once no lookup is running, so that the store can be closed.
  // The destructor does the same.
  void stopBackground();

  static constexpr double kWarmLookupsPerSecond = 4;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiervale::app
