#include "app/profiles/profile_lookup.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/pool.h"
#include "client/relay_list.h"
#include "nostr/nip19.h"
#include "util/hex.h"
#include "util/token_bucket.h"
#include "util/ttl_cache.h"

namespace tiervale::app {

using namespace std::chrono_literals;

namespace {

constexpr size_t kCacheRoom = 1000;
constexpr auto kCacheTtl = 6h;
constexpr auto kRelayListTime = 2s;
constexpr auto kProfileTime = 3s;
constexpr size_t kBackgroundLookups = 16;  // lookups at once, pages and warm-ups together
// After a quiet spell this many warm-ups may start at once; from then on kWarmLookupsPerSecond
// sets the pace.
constexpr double kWarmBurst = 16;
// With a life of 6 hours, an entry becomes due 5 hours 30 minutes after it was cached. It is
// renewed without a gap only if a scan falls within its last half hour.
constexpr auto kRefreshAhead = 30min;  // a cached answer this close to expiry is renewed

using RelayList = std::vector<client::RelayListEntry>;

}  // namespace

// A known member that is neither a string nor null voids the whole profile. When a member appears
// twice, the later string wins.
std::optional<Profile> profileFromEvent(const nostr::Event& event) {
  if (event.kind != 0) return std::nullopt;
  // The parser must outlive the loop below, since object and its strings live in the parser's
  // memory.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(event.content).get(object) != simdjson::SUCCESS) return std::nullopt;
  Profile p;
  // The table points at the fields of p, so the loop can fill them by name.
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
  // Both cuts fit, since an npub has 63 characters: 7 from the front and 5 from the back, with an
  // ellipsis between.
  return npub->substr(0, 7) + "\u2026" + npub->substr(npub->size() - 5);
}

// config has to stay ahead of the caches and the pool, which are built from it once the argument
// has been moved away.
struct LookupSystem::Impl {
  Impl(LookupConfig c, notehold::Store* s)
      : config(std::move(c)),
        store(s),
        relayLists(kCacheRoom, config.cacheClock),
        profiles(kCacheRoom, config.cacheClock),
        pool(poolOptions(config)) {}

  static client::PoolOptions poolOptions(const LookupConfig& config) {
    client::PoolOptions options;
    // Relays that a key names in its own list are left out here, so the pool can treat them
    // differently from the configured ones.
    options.trustedUrls = config.relayListRelays;
    options.trustedUrls.insert(options.trustedUrls.end(), config.profileRelays.begin(),
                               config.profileRelays.end());
    options.allowPrivateAddresses = config.allowPrivateRelays;
    return options;
  }

  // The profile and whether it came from outside (not from the cache or the store).
  // A refresh skips the cache, so that an answer about to expire is renewed.
  std::pair<Profile, bool> lookup(const util::Context& ctx, const std::string& pubkey,
                                  bool refresh = false);
  std::pair<Profile, bool> lookupAndStore(const util::Context& ctx, const std::string& pubkey,
                                          bool refresh = false);
  // The cached profile when it holds an event, else the stored one (then cached), else
  // the cached key-only answer; nullopt when neither cache nor store knows the key. An
  // answer that is handed out (counted) is counted by where it came from.
  std::optional<Profile> inside(const util::Context& ctx, const std::string& pubkey,
                                bool useCache, bool counted = false);
  // The callback is optional. Pages and workers may call it at the same time, and mu is not held,
  // so it has to do its own locking.
  void count(ProfileSource source) const {
    if (config.counted) config.counted(source);
  }
  std::optional<Profile> fromStore(const util::Context& ctx, const std::string& pubkey);
  RelayList relayListOf(const util::Context& ctx, const std::string& pubkey);
  std::optional<Profile> fromRelays(const util::Context& ctx, const std::string& pubkey,
                                    const RelayList& relayList);

  // A queued or running background lookup of one key.
  struct Job {
    bool store = false;    // store what is found (some asker wanted it)
    bool urgent = false;   // a page waits for it: ahead of warm-ups, and no rate bound
    bool refresh = false;  // renew a cached answer
    // Set under mu when a worker takes the job; from then on the job can be neither taken again
    // nor made urgent.
    bool running = false;
  };
  void request(const std::string& key, bool store, bool urgent, bool refresh);
  bool pending(const std::string& key) const;  // under mu
  // Waits until none of keys is queued or running, deadline, or ctx ends.
  void waitFor(const util::Context& ctx, const std::vector<std::string>& keys,
               std::chrono::steady_clock::time_point deadline);
  // Called with mu held and returns with it held, though it is released during waits. False means
  // that the worker should end.
  bool takeJob(std::unique_lock<std::mutex>& lock, std::string& key);
  bool popQueued(std::deque<std::string>& queue, bool urgent, std::string& key);
  void work();
  void warm(const std::function<std::vector<std::string>()>& members);
  void stop();

  const LookupConfig config;
  notehold::Store* const store;
  util::TtlCache<RelayList> relayLists;
  util::TtlCache<Profile> profiles;
  client::Pool pool;

  // Workers use this context and not the page's, so a lookup can finish after the page that asked
  // has given up. stop cancels it.
  const util::Context background = util::Context::withCancel(util::Context::background());
  std::mutex mu;  // guards everything below
  std::condition_variable changed;  // a job was queued or finished, or stopping
  // An entry lives from the request until its lookup has ended; its removal is what waiting pages
  // look for.
  std::unordered_map<std::string, Job> jobs;
  std::deque<std::string> urgentQueue, warmQueue;  // may hold keys already taken or moved
  util::TokenBucket warmRate{kWarmLookupsPerSecond, kWarmBurst, std::chrono::steady_clock::now()};
  bool stopping = false;
  // Grows only in request, under mu, up to kBackgroundLookups.
  std::vector<std::thread> workers;
  std::thread warmer;
};

std::optional<Profile> LookupSystem::Impl::inside(const util::Context& ctx,
                                                  const std::string& pubkey, bool useCache,
                                                  bool counted) {
  // Only a cached profile with an event settles the matter here. A key-only answer is kept back
  // until the store has been asked, and is then replaced in the cache if the store has a profile.
  std::optional<Profile> cached = useCache ? profiles.get(pubkey) : std::nullopt;
  if (cached && cached->event) {
    if (counted) count(ProfileSource::Cache);
    return cached;
  }
  // "Nothing found" outside does not hide a profile the member has since published here.
  if (auto stored = fromStore(ctx, pubkey)) {
    if (counted) count(ProfileSource::Store);
    profiles.set(pubkey, *stored, kCacheTtl);
    return stored;
  }
  if (cached && counted) count(ProfileSource::Cache);
  return cached;
}

std::pair<Profile, bool> LookupSystem::Impl::lookup(const util::Context& ctx,
                                                    const std::string& pubkey, bool refresh) {
  // A refresh skips only the cache, not the store: a profile held in the store is cached again
  // from there and no relay is asked.
  if (auto known = inside(ctx, pubkey, !refresh, true)) return {std::move(*known), false};
  Profile found;
  found.pubkey = pubkey;
  RelayList relayList = relayListOf(ctx, pubkey);
  if (auto fetched = fromRelays(ctx, pubkey, relayList)) found = std::move(*fetched);
  count(found.event ? ProfileSource::Remote : ProfileSource::None);
  // A caller that has gone away did not wait for the answer: what it did not see is not
  // remembered as "nothing there".
  if (found.event || !ctx.done()) profiles.set(pubkey, found, kCacheTtl);
  return {std::move(found), true};
}

std::optional<Profile> LookupSystem::Impl::fromStore(const util::Context& ctx,
                                                     const std::string& pubkey) {
  // A query matches authors exactly, and a member may have been accepted in upper case.
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{0};
  filter.authors = std::vector<std::string>{util::lowerHex(pubkey)};
  auto events = notehold::RelayWrapper{store}.QuerySync(ctx, filter);
  // A failed query is treated as an empty one, so the caller goes on as if nothing were stored.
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
  // The 2 seconds bind the subscription, not ctx. An empty list after a plain timeout is therefore
  // still cached below, while one cut short by a cancelled ctx is not.
  auto sub = pool.subscribe(util::Context::withTimeout(ctx, kRelayListTime),
                             config.relayListRelays, {filter});
  nostr::Event event;
  // Several relays may each send up to the filter's two events, so the loop stops at two in all
  // and does not wait for more.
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
  // Added even when the key has a relay list, and the only relays asked when it has none.
  urls.insert(urls.end(), config.profileRelays.begin(), config.profileRelays.end());
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{0};
  filter.authors = std::vector<std::string>{pubkey};
  filter.limit = 1;
  auto sub = pool.subscribe(util::Context::withTimeout(ctx, kProfileTime), urls, {filter});
  nostr::Event event;
  // Events that do not parse are skipped. The first that does is returned at once, without
  // comparing it with what other relays may send.
  while (sub->next(event))
    if (auto profile = profileFromEvent(event)) return profile;
  return std::nullopt;
}

std::pair<Profile, bool> LookupSystem::Impl::lookupAndStore(const util::Context& ctx,
                                                            const std::string& pubkey,
                                                            bool refresh) {
  auto result = lookup(ctx, pubkey, refresh);
  // Only what this call fetched from outside is published. A failed publish is ignored, as the
  // profile is already cached and returned.
  if (result.second && result.first.event)
    (void)notehold::RelayWrapper{store}.Publish(ctx, *result.first.event);
  return result;
}

void LookupSystem::Impl::request(const std::string& key, bool storeFound, bool urgent,
                                 bool refresh) {
  std::lock_guard lock(mu);
  // Refusing work here is what lets stop walk the list of workers without holding mu.
  if (stopping) return;
  // Two pages asking for the same key share one job, and so one set of relay queries.
  auto [it, fresh] = jobs.try_emplace(key);
  Job& job = it->second;
  // An asker that wants the result stored adds that wish to a job already waiting; no asker can
  // take it away.
  job.store |= storeFound;
  if (fresh) {
    job.urgent = urgent;
    job.refresh = refresh;
    (urgent ? urgentQueue : warmQueue).push_back(key);
  } else if (urgent && !job.urgent && !job.running) {
    job.urgent = true;  // its place in the warm queue is skipped when reached
    urgentQueue.push_back(key);
  } else {
    // The job is already queued or running, so the asker simply waits for it and no thread is
    // started.
    return;
  }
  // Threads are started as work first arrives; one that cannot be started means fewer
  // lookups at once, not an error.
  if (workers.size() < kBackgroundLookups) {
    try {
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // With no worker at all the job would never be taken and pages would wait out their
      // deadline, so it is withdrawn. Its key stays in the queue, where popQueued skips keys
      // without a job.
      if (workers.empty()) {
        jobs.erase(key);
        return;
      }
    }
  }
  // Workers, pages and the warmer wait on the same variable. Waking just one might reach a thread
  // that cannot take the job.
  changed.notify_all();
}

bool LookupSystem::Impl::pending(const std::string& key) const { return jobs.count(key) != 0; }

void LookupSystem::Impl::waitFor(const util::Context& ctx, const std::vector<std::string>& keys,
                                 std::chrono::steady_clock::time_point deadline) {
  // An ended context (the relay stopping) wakes the wait at once, so that the page
  // answers with what it has within the stop's grace, not at its deadline.
  const uint64_t wake = ctx.onDone([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  {
    std::unique_lock lock(mu);
    changed.wait_until(lock, deadline, [&] {
      return stopping || ctx.done() ||
             std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return pending(k); });
    });
  }
  ctx.removeOnDone(wake);
}

bool LookupSystem::Impl::popQueued(std::deque<std::string>& queue, bool urgent,
                                   std::string& key) {
  while (!queue.empty()) {
    key = std::move(queue.front());
    queue.pop_front();
    auto it = jobs.find(key);
    // A queue entry counts only if its job still waits in this class. Say a warm key is made
    // urgent: it then stands in both queues, the urgent one hands it out, and the older warm entry
    // is skipped because the job is urgent, running or gone.
    if (it == jobs.end() || it->second.running || it->second.urgent != urgent) continue;
    it->second.running = true;
    return true;
  }
  return false;
}

bool LookupSystem::Impl::takeJob(std::unique_lock<std::mutex>& lock, std::string& key) {
  for (;;) {
    if (stopping) return false;
    // Tried again after each wake-up, so an urgent job goes ahead of warm-ups and takes no token.
    if (popQueued(urgentQueue, true, key)) return true;
    if (warmQueue.empty()) {
      changed.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    auto wait = warmRate.untilNext(now);
    if (wait == wait.zero()) {
      warmRate.take(now);
      if (popQueued(warmQueue, false, key)) return true;
      // The warm queue held only outdated entries and is now empty, so the next turn waits for new
      // work.
      continue;
    }
    // Waits for the next token, but on the condition variable and not by sleeping, so that an
    // urgent job can cut the wait short.
    changed.wait_for(lock, wait);
  }
}

void LookupSystem::Impl::work() {
  std::unique_lock lock(mu);
  std::string key;
  while (takeJob(lock, key)) {
    // Copied while mu is held, since request may change the entry once the lock is released.
    const Job job = jobs[key];
    // The lookup can take seconds; holding mu through it would stall pages, the other workers and
    // request.
    lock.unlock();
    if (job.store)
      (void)lookupAndStore(background, key, job.refresh);
    else
      (void)lookup(background, key, job.refresh);
    lock.lock();
    // The entry goes only after the lookup has filled the cache, so a page that finds the key no
    // longer pending can read the answer. If stop has cleared the map meanwhile, erasing does
    // nothing.
    jobs.erase(key);
    changed.notify_all();
  }
}

void LookupSystem::Impl::warm(const std::function<std::vector<std::string>()>& members) {
  for (;;) {
    // The first scan waits too: a relay just started serves its first visitors first.
    {
      std::unique_lock lock(mu);
      // True means stopping. Wake-ups for other reasons do not start a scan early, because the
      // predicate sends the thread back to wait for the rest of the interval.
      if (changed.wait_for(lock, config.warmScanEvery, [&] { return stopping; })) return;
    }
    // mu is free here, and must be, because request locks it for itself.
    for (const std::string& key : members()) {
      auto left = profiles.timeLeft(key);
      // A key not in the cache is requested as a plain lookup, one with 20 minutes left as a
      // refresh, and one with 2 hours left is passed over. Key-only answers are renewed in the
      // same way.
      if (!left || *left < kRefreshAhead) request(key, true, false, left.has_value());
    }
  }
}

void LookupSystem::Impl::stop() {
  {
    std::lock_guard lock(mu);
    // A later call returns at once, as when the destructor follows stopBackground.
    if (stopping) return;
    stopping = true;
    jobs.clear();
    urgentQueue.clear();
    warmQueue.clear();
  }
  // Cancelling lets lookups under way end early instead of running out their time limits. The
  // joins below must happen without mu, which the workers need in order to finish.
  background.cancel();
  changed.notify_all();
  if (warmer.joinable()) warmer.join();
  // No thread is added once stopping is set, so the list is stable here.
  for (std::thread& t : workers) t.join();
}

LookupSystem::LookupSystem(LookupConfig config, notehold::Store* store)
    : impl_(std::make_unique<Impl>(std::move(config), store)) {}

// The threads use Impl through plain pointers, and destroying a std::thread that is still joinable
// ends the program.
LookupSystem::~LookupSystem() { impl_->stop(); }

Profile LookupSystem::lookupProfile(const util::Context& ctx, const std::string& pubkey) {
  // Runs on the caller's own thread: it is neither merged with a background job for the same key
  // nor counted among the 16 workers.
  return impl_->lookup(ctx, pubkey).first;
}

Profile LookupSystem::lookupProfileAndStore(const util::Context& ctx, const std::string& pubkey) {
  return impl_->lookupAndStore(ctx, pubkey).first;
}

// Never asks a relay. The bare key returned for an unknown profile is not cached, so a later
// lookup can still go outside.
Profile LookupSystem::localProfile(const util::Context& ctx, const std::string& pubkey) {
  if (auto found = impl_->inside(ctx, pubkey, true, true)) return std::move(*found);
  impl_->count(ProfileSource::None);
  Profile keyOnly;
  keyOnly.pubkey = pubkey;
  return keyOnly;
}

Profile LookupSystem::lookupProfileBefore(const util::Context& ctx, const std::string& pubkey,
                                          std::chrono::steady_clock::time_point deadline,
                                          bool store) {
  // A cached "nothing found" is an answer too, and is returned without queuing a job.
  if (auto found = impl_->inside(ctx, pubkey, true, true)) return std::move(*found);
  impl_->request(pubkey, store, true, false);
  impl_->waitFor(ctx, {pubkey}, deadline);
  // Reads again whether or not the job finished. After a missed deadline this may give only the
  // bare key, while the job runs on and fills the cache for a later page.
  return localProfile(ctx, pubkey);
}

void LookupSystem::prefetchProfilesAndStore(const util::Context& ctx,
                                            const std::vector<std::string>& keys,
                                            std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> missing;
  for (const std::string& key : keys)
    if (!impl_->inside(ctx, key, true)) missing.push_back(key);
  if (missing.empty()) return;
  // All keys are queued before the wait, so they are looked up side by side under one deadline. Of
  // 40 keys, up to 16 run at once and the rest follow as workers become free.
  for (const std::string& key : missing) impl_->request(key, true, true, false);
  impl_->waitFor(ctx, missing, deadline);
}

void LookupSystem::keepWarm(std::function<std::vector<std::string>()> members) {
  std::lock_guard lock(impl_->mu);
  // A second call has no effect: the first warmer keeps its own members function.
  if (impl_->stopping || impl_->warmer.joinable()) return;
  impl_->warmer = std::thread([impl = impl_.get(), members = std::move(members)] {
    impl->warm(members);
  });
}

// Direct lookups still work after this. lookupProfileBefore and the prefetch no longer queue or
// wait, and make do with the cache and the store.
void LookupSystem::stopBackground() { impl_->stop(); }

}  // namespace tiervale::app
