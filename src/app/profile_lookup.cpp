/*
 * Finds the profile (kind 0 event) of a key by trying an in-memory cache, then the event store,
 * then outside relays. Before going outside for the profile it asks for the key's relay list, to
 * learn where that key publishes. The outcome is cached for six hours, even when it is only the
 * bare key. lookup also tells whether the answer came from outside, and the storing variant
 * publishes to the store only then. The prefetch runs many such lookups in parallel to fill the
 * cache before a page reads it, so the caches, the pool and the store are used from several
 * threads at once.
 */
#include "app/profile_lookup.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "client/pool.h"
#include "client/relay_list.h"
#include "nostr/nip19.h"
#include "util/ttl_cache.h"

namespace tiervale::app {

using namespace std::chrono_literals;

namespace {

constexpr size_t kCacheRoom = 1000;
constexpr auto kCacheTtl = 6h;
// The two outside steps have separate time limits, so one lookup may wait about 5 seconds for
// relays.
constexpr auto kRelayListTime = 2s;
constexpr auto kProfileTime = 3s;
constexpr size_t kPrefetchLookups = 16;  // lookups at once for one page

using RelayList = std::vector<client::RelayListEntry>;

}  // namespace

// One known member of a wrong type voids the whole profile, while null leaves its field empty and
// unknown members are ignored. {"name":"ann","about":null} gives the name alone; {"name":5} gives
// nullopt.
std::optional<Profile> profileFromEvent(const nostr::Event& event) {
  if (event.kind != 0) return std::nullopt;
  // The parser owns the memory that object and the string views refer to, so it has to live until
  // the loop has copied the text into p.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(event.content).get(object) != simdjson::SUCCESS) return std::nullopt;
  Profile p;
  const std::array<std::pair<std::string_view, std::string*>, 8> members = {{
      {"name", &p.name},
      {"display_name", &p.displayName},
      {"about", &p.about},
      {"website", &p.website},
      {"picture", &p.picture},
      {"banner", &p.banner},
      {"nip05", &p.nip05},
      {"lud16", &p.lud16},
  }};
  for (auto [key, value] : object) {
    for (const auto& [name, field] : members) {
      if (key != name) continue;
      std::string_view text;
      if (value.get(text) == simdjson::SUCCESS)
        *field = text;
      else if (!value.is_null())
        return std::nullopt;
    }
  }
  p.pubkey = event.pubkey;
  p.event = event;
  return p;
}

std::string profileLabel(const Profile& profile) {
  if (!profile.name.empty()) return profile.name;
  if (!profile.displayName.empty()) return profile.displayName;
  auto npub = nostr::encodeNpub(profile.pubkey);
  if (!npub) return profile.pubkey;
  // An npub has 63 characters, so both cuts are in range: the label keeps "npub1" with two more
  // characters, an ellipsis and the last five, as in npub1ab…vwxyz.
  return npub->substr(0, 7) + "\u2026" + npub->substr(npub->size() - 5);
}

// The order of the fields matters: config is declared first because the caches and the pool are
// built from it, after the constructor's argument has been moved away.
struct LookupSystem::Impl {
  Impl(LookupConfig c, notehold::Store* s)
      : config(std::move(c)),
        store(s),
        relayLists(kCacheRoom, config.cacheClock),
        profiles(kCacheRoom, config.cacheClock),
        pool(poolOptions(config)) {}

  static client::PoolOptions poolOptions(const LookupConfig& config) {
    client::PoolOptions options;
    // Only the configured relays go into trustedUrls. Addresses read from a key's relay list are
    // not added, so the pool can tell the two apart.
    options.trustedUrls = config.relayListRelays;
    options.trustedUrls.insert(options.trustedUrls.end(), config.profileRelays.begin(),
                               config.profileRelays.end());
    options.allowPrivateAddresses = config.allowPrivateRelays;
    return options;
  }

  // The profile and whether it came from outside (not from the cache or the store).
  std::pair<Profile, bool> lookup(const util::Context& ctx, const std::string& pubkey);
  std::optional<Profile> fromStore(const util::Context& ctx, const std::string& pubkey);
  RelayList relayListOf(const util::Context& ctx, const std::string& pubkey);
  std::optional<Profile> fromRelays(const util::Context& ctx, const std::string& pubkey,
                                    const RelayList& relayList);

  const LookupConfig config;
  notehold::Store* const store;
  util::TtlCache<RelayList> relayLists;
  util::TtlCache<Profile> profiles;
  client::Pool pool;
};

std::pair<Profile, bool> LookupSystem::Impl::lookup(const util::Context& ctx,
                                                    const std::string& pubkey) {
  // A cached answer without an event is a hit too, which spares the relays repeated questions
  // about a key that has no profile.
  if (auto cached = profiles.get(pubkey)) return {std::move(*cached), false};
  if (auto stored = fromStore(ctx, pubkey)) {
    profiles.set(pubkey, *stored, kCacheTtl);
    return {std::move(*stored), false};
  }
  // Starting from the bare key means a caller gets a usable pubkey even when nothing is found.
  Profile found;
  found.pubkey = pubkey;
  RelayList relayList = relayListOf(ctx, pubkey);
  if (auto fetched = fromRelays(ctx, pubkey, relayList)) found = std::move(*fetched);
  // A caller that has gone away did not wait for the answer: what it did not see is not
  // remembered as "nothing there".
  if (found.event || !ctx.done()) profiles.set(pubkey, found, kCacheTtl);
  return {std::move(found), true};
}

std::optional<Profile> LookupSystem::Impl::fromStore(const util::Context& ctx,
                                                     const std::string& pubkey) {
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{0};
  filter.authors = std::vector<std::string>{pubkey};
  auto events = notehold::RelayWrapper{store}.QuerySync(ctx, filter);
  // A failed query counts as nothing stored, so the lookup goes on to the relays; so does a stored
  // event that does not parse.
  if (!events.ok() || events->empty()) return std::nullopt;
  return profileFromEvent(events->front());
}

RelayList LookupSystem::Impl::relayListOf(const util::Context& ctx, const std::string& pubkey) {
  if (auto cached = relayLists.get(pubkey)) return std::move(*cached);
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{10002, 3};
  filter.authors = std::vector<std::string>{pubkey};
  filter.limit = 2;
  RelayList list;
  // The time limit belongs to the subscription only. ctx itself is not done when the 2 seconds run
  // out, so an empty list is then still cached below, but not when the caller has gone.
  auto sub = pool.subscribe(util::Context::withTimeout(ctx, kRelayListTime),
                             config.relayListRelays, {filter});
  nostr::Event event;
  // The filter's limit holds for each relay, and several may answer, so the loop itself stops at
  // two events. Testing taken first avoids waiting for a third.
  for (int taken = 0; taken < 2 && sub->next(event); taken++) {
    RelayList entries = client::relayListFromEvent(event);
    list.insert(list.end(), entries.begin(), entries.end());
  }
  sub->close();
  if (!list.empty() || !ctx.done()) relayLists.set(pubkey, list, kCacheTtl);
  return list;
}

std::optional<Profile> LookupSystem::Impl::fromRelays(const util::Context& ctx,
                                                      const std::string& pubkey,
                                                      const RelayList& relayList) {
  std::vector<std::string> urls;
  for (const auto& entry : relayList)
    if (entry.outbox) urls.push_back(entry.url);
  // The configured relays are always asked as well, so a key without a relay list can still be
  // found.
  urls.insert(urls.end(), config.profileRelays.begin(), config.profileRelays.end());
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{0};
  filter.authors = std::vector<std::string>{pubkey};
  filter.limit = 1;
  auto sub = pool.subscribe(util::Context::withTimeout(ctx, kProfileTime), urls, {filter});
  nostr::Event event;
  // The first event that parses wins, whichever relay sent it; one that does not parse is passed
  // over and the wait goes on.
  while (sub->next(event))
    if (auto profile = profileFromEvent(event)) return profile;
  return std::nullopt;
}

LookupSystem::LookupSystem(LookupConfig config, notehold::Store* store)
    : impl_(std::make_unique<Impl>(std::move(config), store)) {}

LookupSystem::~LookupSystem() = default;

Profile LookupSystem::lookupProfile(const util::Context& ctx, const std::string& pubkey) {
  return impl_->lookup(ctx, pubkey).first;
}

Profile LookupSystem::lookupProfileAndStore(const util::Context& ctx, const std::string& pubkey) {
  auto [profile, fromOutside] = impl_->lookup(ctx, pubkey);
  // Answers from the cache or the store are not published again. The result of the publish is
  // ignored, since the caller has its profile either way.
  if (fromOutside && profile.event)
    (void)notehold::RelayWrapper{impl_->store}.Publish(ctx, *profile.event);
  return profile;
}

void LookupSystem::prefetchProfilesAndStore(const util::Context& ctx,
                                            const std::vector<std::string>& keys) {
  // These point into keys, which outlives them because the helpers are joined before the return.
  std::vector<const std::string*> missing;
  for (const std::string& key : keys)
    if (!impl_->profiles.get(key)) missing.push_back(&key);
  if (missing.size() < 2) return;  // the page's own lookup is as quick
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // The shared counter gives each index to one thread. The context is tested first, so a
    // cancelled page starts no further lookups.
    for (size_t i; !ctx.done() && (i = next++) < missing.size();)
      (void)lookupProfileAndStore(ctx, *missing[i]);
  };
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread works too: 40 missing keys give 15 helpers and
  // 16 lookups at once, 3 keys give 2 helpers.
  for (size_t n = 1; n < std::min(missing.size(), kPrefetchLookups); n++) {
    // Out of threads (a busy machine): fewer lookups at once, rather than an exception
    // that would leave the helpers already started unjoined.
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  // The helpers use next, missing and work by reference, so they must end before this function
  // returns.
  for (std::thread& t : helpers) t.join();
}

}  // namespace tiervale::app
