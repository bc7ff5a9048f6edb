#include "util/keyed_rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace tiervale::util {
namespace {

using namespace std::chrono_literals;
using Clock = KeyedRateLimiter::Clock;

TEST(KeyedRateLimiter, EachKeyHasItsOwnBucket) {
  const auto t0 = Clock::time_point{} + 1h;
  KeyedRateLimiter limiter(1.0 / 60, 2, 100);  // two at once, then one a minute
  EXPECT_TRUE(limiter.take("a", t0));
  EXPECT_TRUE(limiter.take("a", t0));
  EXPECT_FALSE(limiter.take("a", t0 + 59s));
  EXPECT_TRUE(limiter.take("b", t0 + 59s));
  EXPECT_TRUE(limiter.take("a", t0 + 61s));
  EXPECT_FALSE(limiter.take("a", t0 + 62s));
}

TEST(KeyedRateLimiter, StaysWithinItsRoom) {
  const auto t0 = Clock::time_point{} + 1h;
  KeyedRateLimiter limiter(1, 1, 10);
  // A thousand keys at once: each still gets its first token.
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(limiter.take("key" + std::to_string(i), t0));
  // A key that kept its bucket is still limited; the newest keys are the ones kept.
  EXPECT_FALSE(limiter.take("key999", t0));
}

TEST(KeyedRateLimiter, ZeroRateIsNoBound) {
  KeyedRateLimiter limiter(0, 0, 1);
  for (int i = 0; i < 100; i++) EXPECT_TRUE(limiter.take("a"));
}

}  // namespace
}  // namespace tiervale::util
