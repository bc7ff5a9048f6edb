/*
 * Tests that a profile is built from a kind 0 event, that its display label falls back in the
 * right order, and that the lookup system answers from its cache, its store or relays. The fixture
 * gives each test a real database in a temporary directory and a cache clock that moves only when
 * the test moves it. A typical test fills a relay or the store, builds a system over them, looks a
 * key up, then checks the answer along with the relay's request count and the stored events. The
 * later tests add threads and background work, so they wait for results before counting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "signed_event.h"
#include "app/profiles/profile_lookup.h"
#include "client/test_relay.h"
#include "nostr/crypto.h"
#include "nostr/nip19.h"
#include "notehold/lmdb_backend.h"

namespace tiervale::app {
namespace {

using namespace std::chrono_literals;
using ::tiervale::testing::signedEvent;
using testing::TestRelay;

TEST(ProfileTest, FromEvent) {
  const auto key = nostr::generateKeyPair();
  struct Case {
    std::string_view name;
    int64_t kind;
    std::string content;
    bool ok;
    // Empty defaults let rejected rows stop at ok, and let accepted rows name only the members
    // they expect to be filled.
    std::string wantName = {}, wantDisplay = {}, wantLud16 = {};
  };
  // A null or absent member reads as empty and unknown members are ignored, but a known member of
  // another type rejects the whole profile: lud16 as the number 5 fails even though name is fine.
  const Case cases[] = {
      {"all members", 0,
       R"({"name":"al","display_name":"Alice","about":"a","website":"w","picture":"p",)"
       R"("banner":"b","nip05":"n","lud16":"l"})",
       true, "al", "Alice", "l"},
      {"nulls and unknown members", 0, R"({"name":null,"display_name":"A","age":30,"x":{}})", true,
       "", "A"},
      {"empty object", 0, "{}", true},
      {"escaped text", 0, R"({"name":"caf\u00e9 \"x\""})", true, "caf\u00e9 \"x\""},
      {"named member of the wrong type", 0, R"({"name":"a","lud16":5})", false},
      {"not json", 0, "hello", false},
      {"an array", 0, R"(["name"])", false},
      {"empty content", 0, "", false},
      {"not kind 0", 1, R"({"name":"a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Event e = signedEvent(key, c.kind, c.content);
    auto p = profileFromEvent(e);
    // Must be an ASSERT, because the lines below dereference p, which is empty if an accepted case
    // fails to parse.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->pubkey, key.publicHex);
    EXPECT_EQ(p->event, e);
    EXPECT_EQ(p->name, c.wantName);
    EXPECT_EQ(p->displayName, c.wantDisplay);
    EXPECT_EQ(p->lud16, c.wantLud16);
  }
}

// Leaves event unset, which is how a profile looks when only its key is known.
Profile profileOf(std::string pubkey, std::string name = "", std::string displayName = "") {
  Profile p;
  p.pubkey = std::move(pubkey);
  p.name = std::move(name);
  p.displayName = std::move(displayName);
  return p;
}

TEST(ProfileTest, Label) {
  const std::string pubkey = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
  const std::string npub = *nostr::encodeNpub(pubkey);
  // The expected label is cut from fixed positions, so the length matters: with 63 characters,
  // substr(58) is exactly the last 5.
  ASSERT_EQ(npub.size(), 63u);
  struct Case {
    std::string_view name;
    Profile profile;
    std::string want;
  };
  // Each row drops the field that won the row before, so the order is name, display name,
  // shortened npub. A key that cannot be encoded is shown as it stands.
  const Case cases[] = {
      {"name first", profileOf(pubkey, "al", "Alice"), "al"},
      {"then display name", profileOf(pubkey, "", "Alice"), "Alice"},
      {"then the shortened npub", profileOf(pubkey), npub.substr(0, 7) + "\u2026" + npub.substr(58)},
      {"a key with no npub form", profileOf("not-a-key"), "not-a-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profileLabel(c.profile), c.want);
  }
  // 7 + 1 + 5 characters, the ellipsis being one (three bytes).
  EXPECT_EQ(profileLabel(profileOf(pubkey)).size(), 7u + 3u + 5u);
}

// A lookup system over a real store in a temporary directory, with relays on loopback and
// a cache clock the test moves.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp overwrites the X characters in
    // place with the name it chose.
    char tmpl[] = "/tmp/tiervale-profile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_.Path = (dir_ / "db").string();
    util::Status st = db_.Init();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // The order matters. The system holds a pointer to db_ and may still have background work, so it
  // goes first, then the database closes, then its files are deleted. Resetting here also ends the
  // system while sourcesMu_ and sources_ exist; they are declared after sys_, so implicit
  // destruction would remove them before it.
  void TearDown() override {
    sys_.reset();
    db_.Close();
    std::filesystem::remove_all(dir_);
  }

  // Builds the system under test over the fixture's store. A second call in one test replaces the
  // first system, which empties the cache but keeps the database, and leaves any reference
  // returned earlier dangling.
  LookupSystem& system(std::vector<std::string> relayListRelays,
                       std::vector<std::string> profileRelays, bool allowPrivate = false) {
    // The clock callback reads now_ at each call, so adding to now_ ages the cache entries without
    // sleeping. The source callback takes a lock because lookups can report from several threads
    // at once.
    LookupConfig config{std::move(relayListRelays), std::move(profileRelays), allowPrivate,
                        [this] { return now_; }, 50ms, [this](ProfileSource source) {
                          std::lock_guard lock(sourcesMu_);
                          sources_.push_back(source);
                        }};
    sys_ = std::make_unique<LookupSystem>(std::move(config), &db_);
    return *sys_;
  }

  // Reads the database directly, without going through the lookup system, so it shows what was
  // really saved and leaves the cache and sources_ untouched.
  std::vector<nostr::Event> storedProfiles(const std::string& pubkey) {
    nostr::Filter f;
    f.kinds = std::vector<int64_t>{0};
    f.authors = std::vector<std::string>{pubkey};
    auto events = notehold::RelayWrapper{&db_}.QuerySync(util::Context::background(), f);
    EXPECT_TRUE(events.ok());
    return events.ok() ? *events : std::vector<nostr::Event>{};
  }

  // Each call starts a new 30 s limit, so a hung lookup ends instead of blocking the test run, and
  // one slow lookup does not shorten the next.
  static util::Context page() {
    return util::Context::withTimeout(util::Context::background(), 30s);
  }

  std::filesystem::path dir_;
  notehold::LMDBBackend db_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::unique_ptr<LookupSystem> sys_;
  std::mutex sourcesMu_;
  std::vector<ProfileSource> sources_;  // guarded by sourcesMu_: each answer's source
  const nostr::KeyPair alice_ = nostr::generateKeyPair();
};

// The relay is configured in both roles, so a count of zero shows that a stored profile skips the
// relay-list step as well as the profile step.
TEST_F(LookupTest, StoredProfileAsksNoRelay) {
  TestRelay relays;
  const nostr::Event profile = signedEvent(alice_, 0, R"({"name":"alice"})");
  ASSERT_TRUE(db_.SaveEvent(util::Context::background(), profile).ok());
  auto& sys = system({relays.url()}, {relays.url()});
  Profile p = sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(p.name, "alice");
  EXPECT_EQ(p.event, profile);
  EXPECT_EQ(relays.reqs(), 0);
}

TEST_F(LookupTest, FetchedProfileIsStoredAndLaterFoundLocally) {
  TestRelay profiles;
  const nostr::Event profile = signedEvent(alice_, 0, R"({"display_name":"Alice"})");
  profiles.add(profile);
  auto& sys = system({}, {profiles.url()});

  Profile p = sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(profileLabel(p), "Alice");
  EXPECT_EQ(storedProfiles(alice_.publicHex), std::vector<nostr::Event>{profile});
  const int asked = profiles.reqs();
  // One request, not two: with no relay-list relays configured, only the profile query is sent.
  EXPECT_EQ(asked, 1);

  now_ += 6h;  // the cache entry has expired: the store answers now
  p = sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(profileLabel(p), "Alice");
  EXPECT_EQ(profiles.reqs(), asked);
  // The answer from the store has refilled the cache, so this call reports Cache. The unknown key
  // on the next line reports None.
  sys.localProfile(page(), alice_.publicHex);
  sys.localProfile(page(), nostr::generateKeyPair().publicHex);
  EXPECT_EQ(sources_, (std::vector<ProfileSource>{ProfileSource::Remote, ProfileSource::Store,
                                                  ProfileSource::Cache, ProfileSource::None}));
}

// The counterpart of the storing lookup: the same answer reaches the caller, but the database
// stays empty.
TEST_F(LookupTest, PlainLookupStoresNothing) {
  TestRelay profiles;
  profiles.add(signedEvent(alice_, 0, R"({"name":"alice"})"));
  auto& sys = system({}, {profiles.url()});
  EXPECT_EQ(sys.lookupProfile(page(), alice_.publicHex).name, "alice");
  EXPECT_TRUE(storedProfiles(alice_.publicHex).empty());
}

// A miss is cached like a hit. The key comes back with no event and is labelled by its shortened
// npub, and nothing is written to the store.
TEST_F(LookupTest, KeyFoundNowhereIsNotAskedAgainWhileCached) {
  TestRelay lists, profiles;
  auto& sys = system({lists.url()}, {profiles.url()});
  Profile p = sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(p.pubkey, alice_.publicHex);
  EXPECT_FALSE(p.event.has_value());
  EXPECT_EQ(profileLabel(p), profileLabel(profileOf(alice_.publicHex)));
  EXPECT_TRUE(storedProfiles(alice_.publicHex).empty());
  EXPECT_EQ(lists.reqs(), 1);
  EXPECT_EQ(profiles.reqs(), 1);

  // One second short of the 6 h lifetime the miss still answers. That cached answer does not
  // extend the entry: one more second makes exactly 6 h since the first lookup, and both relays
  // are asked again.
  now_ += 6h - 1s;
  sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(lists.reqs(), 1);
  EXPECT_EQ(profiles.reqs(), 1);

  now_ += 1s;
  sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(lists.reqs(), 2);
  EXPECT_EQ(profiles.reqs(), 2);
  EXPECT_EQ(sources_, (std::vector<ProfileSource>{ProfileSource::None, ProfileSource::Cache,
                                                  ProfileSource::None}));
}

// A stored event whose content does not parse counts as no answer, so the lookup goes on to the
// relays instead of returning an empty profile.
TEST_F(LookupTest, UnusableStoredProfileIsSoughtOutside) {
  TestRelay profiles;
  ASSERT_TRUE(db_.SaveEvent(util::Context::background(),
                            signedEvent(alice_, 0, "not json", {}, 1700000100))
                  .ok());
  profiles.add(signedEvent(alice_, 0, R"({"name":"alice"})"));
  auto& sys = system({}, {profiles.url()});
  EXPECT_EQ(sys.lookupProfileAndStore(page(), alice_.publicHex).name, "alice");
  EXPECT_EQ(profiles.reqs(), 1);
}

TEST_F(LookupTest, SilentRelaysCostAtMostTheTimeLimits) {
  // This relay takes requests but never replies, so each step can end only by its own time limit.
  // Playing both roles, it shows that giving up on the relay list does not cancel the profile
  // query.
  TestRelay silent({.answer = false});
  auto& sys = system({silent.url()}, {silent.url()});
  Profile p = sys.lookupProfile(page(), alice_.publicHex);
  EXPECT_FALSE(p.event.has_value());
  EXPECT_EQ(silent.reqs(), 2);  // the relay list, then the profile
}

TEST_F(LookupTest, WrongSignatureIsIgnored) {
  TestRelay profiles;
  nostr::Event forged = signedEvent(alice_, 0, R"({"name":"mallory"})");
  // The signature is well formed and made with the right key, but over a different event, so only
  // checking it against this event's own id and content exposes it.
  forged.sig = signedEvent(alice_, 0, "{}").sig;
  profiles.add(forged);
  auto& sys = system({}, {profiles.url()});
  Profile p = sys.lookupProfileAndStore(page(), alice_.publicHex);
  EXPECT_EQ(p.name, "");
  EXPECT_TRUE(storedProfiles(alice_.publicHex).empty());
}

// With no profile relays configured, the only way to the profile is the "write" relay named in the
// kind 10002 event. Configured relays may be on loopback regardless; the restriction applies to
// addresses learned from events.
TEST_F(LookupTest, OutboxRelayOnLoopbackNeedsPrivateRelaysAllowed) {
  TestRelay lists, outbox;
  lists.add(signedEvent(alice_, 10002, "",
                        {{"r", outbox.url(), "write"}, {"r", "wss://inbox.example.com", "read"}}));
  outbox.add(signedEvent(alice_, 0, R"({"name":"alice"})"));
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    // A new system each round, so the miss cached in the refused round cannot answer the allowed
    // one. The connection count runs across both rounds: 0, then 1.
    auto& sys = system({lists.url()}, {}, allow);
    EXPECT_EQ(sys.lookupProfile(page(), alice_.publicHex).name, allow ? "alice" : "");
    EXPECT_EQ(outbox.connections(), allow ? 1 : 0);
  }
}

TEST_F(LookupTest, FollowListRelaysServeAsOutbox) {
  TestRelay lists, outbox;
  // Here the relays come from the content of a kind 3 event, a JSON object keyed by relay address
  // with read and write flags. The address carries a trailing slash that must not prevent the
  // connection.
  lists.add(signedEvent(alice_, 3, R"({")" + outbox.url() + R"(/":{"read":false,"write":true}})"));
  outbox.add(signedEvent(alice_, 0, R"({"name":"alice"})"));
  auto& sys = system({lists.url()}, {}, true);
  EXPECT_EQ(sys.lookupProfile(page(), alice_.publicHex).name, "alice");
}

TEST_F(LookupTest, ConcurrentLookupsShareOneConnection) {
  TestRelay profiles;
  std::vector<nostr::KeyPair> keys;
  for (int i = 0; i < 4; i++) {
    keys.push_back(nostr::generateKeyPair());
    profiles.add(signedEvent(keys.back(), 0, R"({"name":"member )" + std::to_string(i) + R"("})"));
  }
  auto& sys = system({}, {profiles.url()});
  std::vector<std::thread> pages;
  for (int t = 0; t < 8; t++) {
    pages.emplace_back([&, t] {
      for (int i = 0; i < 4; i++) {
        // Threads start at different keys but cover all four: thread 1 asks for 1, 2, 3, 0.
        // Threads 1 and 5 follow the same order, so identical lookups overlap as well as different
        // ones.
        const auto& key = keys[(i + t) % 4];
        EXPECT_EQ(sys.lookupProfileAndStore(page(), key.publicHex).name,
                  "member " + std::to_string((i + t) % 4));
      }
    });
  }
  // Join before counting, since the profiles are sure to be stored only once every lookup has
  // returned. Overlapping lookups for one key must still leave a single stored event.
  for (auto& p : pages) p.join();
  EXPECT_EQ(profiles.connections(), 1);
  for (const auto& key : keys) EXPECT_EQ(storedProfiles(key.publicHex).size(), 1u);
}

TEST_F(LookupTest, PrefetchLeavesEveryProfileCachedAndStored) {
  TestRelay profiles;
  std::vector<nostr::KeyPair> keys;
  std::vector<std::string> members;
  for (int i = 0; i < 20; i++) {
    keys.push_back(nostr::generateKeyPair());
    members.push_back(keys.back().publicHex);
    profiles.add(signedEvent(keys.back(), 0, R"({"name":"member )" + std::to_string(i) + R"("})"));
  }
  members.push_back(alice_.publicHex);  // found nowhere: cached as such
  auto& sys = system({}, {profiles.url()});
  // The deadline uses the real clock, not now_, and is long enough for every lookup to finish
  // before the call returns.
  sys.prefetchProfilesAndStore(page(), members, std::chrono::steady_clock::now() + 30s);
  const int asked = profiles.reqs();
  // 20 keys with profiles plus the one found nowhere, one request each.
  EXPECT_EQ(asked, 21);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(sys.lookupProfileAndStore(page(), members[i]).name, "member " + std::to_string(i));
    EXPECT_EQ(storedProfiles(members[i]).size(), 1u);
  }
  EXPECT_EQ(sys.lookupProfileAndStore(page(), alice_.publicHex).name, "");
  sys.prefetchProfilesAndStore(page(), members, std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(profiles.reqs(), asked) << "cached keys are not looked up again";
}

// n new keys whose profiles ("member I") the relay holds.
std::vector<std::string> membersNamedOn(TestRelay& relay, int n) {
  std::vector<std::string> members;
  for (int i = 0; i < n; i++) {
    auto key = nostr::generateKeyPair();
    members.push_back(key.publicHex);
    relay.add(signedEvent(key, 0, R"({"name":"member )" + std::to_string(i) + R"("})"));
  }
  // Position i holds the key whose profile is "member i", which callers rely on when they check a
  // name by index.
  return members;
}

// A silent relay-list relay makes every lookup take its 2 s limit before the profile
// relay answers: longer than the page's budget.
TEST_F(LookupTest, PageWaitsItsBudgetAndTheLookupFinishesInTheBackground) {
  TestRelay silent({.answer = false});
  TestRelay profiles;
  const std::vector<std::string> members = membersNamedOn(profiles, 40);
  auto& sys = system({silent.url()}, {profiles.url()});

  const auto start = std::chrono::steady_clock::now();
  sys.prefetchProfilesAndStore(page(), members, start + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms) << "not one relay-list limit";
  EXPECT_EQ(sys.localProfile(page(), members[0]).name, "") << "shown by its key for now";
  // The deadline has already come, so this returns at once with what is known. It asks for a key
  // whose lookup is still running and must not start a second one; the final count of 40 checks
  // that.
  EXPECT_EQ(sys.lookupProfileBefore(page(), members[1], std::chrono::steady_clock::now(), false).name,
            "");

  // 40 lookups, 16 at a time, each about 2 s.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        // Polls with the call that only looks locally, so waiting adds no relay requests. The 40
        // lookups run as 16, 16 and 8, about 6 s in all, well inside the 30 s limit.
        for (const auto& key : members)
          if (sys.localProfile(page(), key).name.empty()) return false;
        return true;
      },
      30s));
  // Cached first, then stored.
  for (const auto& key : members)
    EXPECT_TRUE(testing::waitUntil([&] { return storedProfiles(key).size() == 1; }));
  EXPECT_EQ(silent.reqs(), 40) << "each key once, however often it was asked for";
}

TEST_F(LookupTest, WarmingStaysWithinItsRate) {
  TestRelay profiles;
  const std::vector<std::string> members = membersNamedOn(profiles, 40);
  // Taken before the system (and its bucket) exists, and each count read before its
  // time, so that a descheduled test thread can only make the bound looser.
  const auto start = std::chrono::steady_clock::now();
  auto& sys = system({}, {profiles.url()});
  // By value: the warming thread may call it after this body has ended.
  sys.keepWarm([members] { return members; });
  // At most the first burst of 16 plus the rate since; sampled until all are in.
  bool allWarm = testing::waitUntil(
      [&] {
        const int asked = profiles.reqs();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // The bound grows with elapsed time: 17 at the start, then the warming rate for each
        // second. Reaching 40 therefore needs at least 23 divided by that rate in seconds.
        EXPECT_LE(asked, 16 + LookupSystem::kWarmLookupsPerSecond * elapsed.count() + 1);
        // Exactly 40, so a count that runs past the number of members fails the test too.
        return asked == 40;
      },
      30s);
  ASSERT_TRUE(allWarm);
  for (const auto& key : members)
    EXPECT_TRUE(testing::waitUntil([&] { return storedProfiles(key).size() == 1; }));
  EXPECT_EQ(sys.localProfile(page(), members[39]).name, "member 39");
  // Fresh answers are not looked up again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(profiles.reqs(), 40);
}

TEST_F(LookupTest, StoppedSystemIgnoresRequests) {
  TestRelay profiles;
  profiles.add(signedEvent(alice_, 0, R"({"name":"alice"})"));
  auto& sys = system({}, {profiles.url()});
  // After this call a prefetch is dropped: it sends no request and caches nothing, though the
  // relay holds the profile and the budget is 5 s.
  sys.stopBackground();
  sys.prefetchProfilesAndStore(page(), {alice_.publicHex}, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(profiles.reqs(), 0);
  EXPECT_EQ(sys.localProfile(page(), alice_.publicHex).name, "");
}

TEST_F(LookupTest, NoRelaysAtAll) {
  auto& sys = system({}, {});
  // A context that never ends: only the empty relay lists can end the lookup.
  Profile p = sys.lookupProfileAndStore(util::Context::background(), alice_.publicHex);
  EXPECT_EQ(p.pubkey, alice_.publicHex);
  EXPECT_FALSE(p.event.has_value());
}

// A cancelled lookup also ends with an empty profile, but that says nothing about whether the key
// has one. Cached as a miss, it would hide the profile for 6 h; the second lookup, with the clock
// unmoved, must reach the relay and find it.
TEST_F(LookupTest, AbandonedLookupIsNotCached) {
  TestRelay profiles;
  profiles.add(signedEvent(alice_, 0, R"({"name":"alice"})"));
  auto& sys = system({}, {profiles.url()});
  auto gone = util::Context::withCancel(util::Context::background());
  gone.cancel();
  EXPECT_EQ(sys.lookupProfile(gone, alice_.publicHex).name, "");
  EXPECT_EQ(sys.lookupProfile(page(), alice_.publicHex).name, "alice");
}

}  // namespace
}  // namespace tiervale::app
