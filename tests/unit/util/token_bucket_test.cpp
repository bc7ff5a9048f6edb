/*
 * Drives the bucket with made-up times instead of sleeping, so token counts are exact at each
 * instant. The steps in a test build on each other, as every take or charge changes the level the
 * next one starts from.
 */
#include "util/token_bucket.h"

#include <gtest/gtest.h>

namespace tiervale::util {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// Ends only for a bucket with a bound; at rate zero it would loop for ever.
int takeAll(TokenBucket& bucket, Clock::time_point now) {
  int n = 0;
  while (bucket.take(now)) n++;
  return n;
}

TEST(TokenBucket, BurstAtOnceThenTheRate) {
  const auto t0 = Clock::time_point{} + 1h;
  TokenBucket bucket(4, 10, t0);
  EXPECT_EQ(takeAll(bucket, t0), 10);
  // At 4 tokens a second an empty bucket needs 1/4 s for the next.
  EXPECT_EQ(bucket.untilNext(t0), 250ms);
  EXPECT_EQ(takeAll(bucket, t0 + 249ms), 0);
  EXPECT_EQ(takeAll(bucket, t0 + 250ms), 1);
  EXPECT_EQ(takeAll(bucket, t0 + 1250ms), 4);
  // A long pause refills to the burst, no further.
  EXPECT_EQ(takeAll(bucket, t0 + 1h), 10);
  // Time that goes backwards gives nothing.
  EXPECT_EQ(takeAll(bucket, t0), 0);
}

TEST(TokenBucket, ChargeGoesIntoDebtDownToMinusTheBurst) {
  const auto t0 = Clock::time_point{} + 1h;
  TokenBucket bucket(10, 10, t0);
  bucket.charge(15, t0);  // 10 - 15: five in debt
  // -5 + 10 * 0.5 = 0, still short of a token; 100 ms later there is one.
  EXPECT_EQ(takeAll(bucket, t0 + 500ms), 0);
  EXPECT_EQ(takeAll(bucket, t0 + 600ms), 1);
  bucket.charge(1000, t0 + 600ms);  // the debt stops at -10
  // Two seconds add 20 to -10, which gives 10.
  EXPECT_EQ(takeAll(bucket, t0 + 2600ms), 10);
}

TEST(TokenBucket, ZeroRateIsNoBound) {
  const auto t0 = Clock::time_point{};
  TokenBucket bucket(0, 0, t0);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(bucket.take(t0));
  EXPECT_EQ(bucket.untilNext(t0), Clock::duration::zero());
}

}  // namespace
}  // namespace tiervale::util
