/*
 * Checks expiry, overwriting and eviction in the cache, mostly with a clock that moves only when
 * the test says so, which makes each expiry exact to the second. The last test uses the default
 * clock and several threads instead.
 */
#include "util/ttl_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tiervale::util {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  TtlStore::Clock::time_point now{};
  // The returned function holds a pointer to this clock, so the clock must outlive the cache and
  // stay where it is. The tests declare it first, so it is destroyed last.
  TtlStore::Now fn() {
    return [this] { return now; };
  }
};

TEST(TtlCacheTest, EntryLivesUntilItsTimeToLive) {
  FakeClock clock;
  TtlCache<std::string> cache(10, clock.fn());
  cache.set("k", "v", 6h);

  struct Case {
    std::string_view name;
    // Counted from the case before, not from the write: 0 s, then 6h - 1s, then 1 s more lands
    // exactly on 6h, where the entry is already gone.
    TtlStore::Clock::duration advance;
    bool present;
  };
  const Case cases[] = {
      {"just written", 0s, true},
      {"one second before expiry", 6h - 1s, true},
      {"at expiry", 1s, false},
      {"long after", 24h, false},
  };
  TtlStore::Clock::duration elapsed{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.now += c.advance;
    elapsed += c.advance;
    auto left = cache.timeLeft("k");
    ASSERT_EQ(left.has_value(), c.present);
    auto got = cache.get("k");
    ASSERT_EQ(got.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(*got, "v");
      EXPECT_EQ(*left, 6h - elapsed);
    }
  }
  EXPECT_FALSE(cache.get("never written").has_value());
}

TEST(TtlCacheTest, OverwriteRestartsTheTimeToLive) {
  FakeClock clock;
  TtlCache<int> cache(10, clock.fn());
  cache.set("k", 1, 1h);
  clock.now += 50min;
  cache.set("k", 2, 1h);
  clock.now += 50min;
  // It is now 100 minutes since the first write but 50 since the second, so the entry lives only
  // if the overwrite set a new expiry.
  ASSERT_EQ(cache.get("k"), 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TtlCacheTest, NeverHoldsMoreThanItsRoom) {
  FakeClock clock;
  TtlCache<int> cache(3, clock.fn());
  for (int i = 0; i < 10; i++) {
    // Gives each entry a later expiry than the one before, so which entry is evicted is never a
    // tie.
    clock.now += 1s;
    cache.set("k" + std::to_string(i), i, 1h);
    EXPECT_LE(cache.size(), 3u);
  }
  // The entries due to expire soonest made room: the newest three remain.
  for (int i = 0; i < 7; i++) EXPECT_FALSE(cache.get("k" + std::to_string(i)).has_value()) << i;
  for (int i = 7; i < 10; i++) EXPECT_EQ(cache.get("k" + std::to_string(i)), i);
}

TEST(TtlCacheTest, ExpiredEntriesGiveWayBeforeLiveOnes) {
  FakeClock clock;
  TtlCache<int> cache(2, clock.fn());
  cache.set("long", 1, 10h);
  cache.set("short", 2, 1h);
  clock.now += 2h;
  // The cache is full, but "short" ran out an hour ago and its place can be reused. "long" has 8h
  // left and must survive.
  cache.set("new", 3, 1h);
  EXPECT_EQ(cache.get("long"), 1);
  EXPECT_EQ(cache.get("new"), 3);
  EXPECT_FALSE(cache.get("short").has_value());
}

TEST(TtlCacheTest, ConcurrentReadersAndWriters) {
  TtlCache<std::vector<int>> cache(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; i++) {
        // The keys range over 100 names, twice the room, so threads share keys and entries are
        // evicted throughout.
        std::string key = "k" + std::to_string((i * 7 + t) % 100);
        if (i % 3 == 0) cache.set(key, std::vector<int>(8, t), 1h);
        // A miss is allowed, as another thread may have pushed the key out since the set. A hit
        // must be a whole vector of 8.
        if (auto v = cache.get(key)) {
          EXPECT_EQ(v->size(), 8u);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 50u);
}

}  // namespace
}  // namespace tiervale::util
