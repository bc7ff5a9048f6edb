/*
 * Checks that a wrapped error gains a prefix for each layer yet is still recognised as the
 * sentinel it began as, and that a Result holds either a value or an error.
 */
#include "util/status.h"

#include <gtest/gtest.h>

namespace tiervale::util {
namespace {

const Status kSentinel = Status::error("duplicate: event already exists");

TEST(Status, WrapKeepsInnerRecognisable) {
  Status inner = kSentinel;
  Status outer = Status::wrap("failed to save", inner);
  Status twice = Status::wrap("publish", outer);
  EXPECT_EQ(twice.message(), "publish: failed to save: duplicate: event already exists");
  EXPECT_TRUE(twice.is(kSentinel));
  EXPECT_TRUE(outer.is(kSentinel));
  // Identity, not text: an error with the same words is something else.
  EXPECT_FALSE(Status::error(kSentinel.message()).is(kSentinel));
  // A default Status and the sentinel do not match, whichever side asks.
  EXPECT_FALSE(Status().is(kSentinel));
  EXPECT_FALSE(kSentinel.is(Status()));
}

TEST(Status, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Status::error("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "nope");
}

}  // namespace
}  // namespace tiervale::util
