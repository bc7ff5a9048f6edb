/*
 * Checks how an event's expiration tag is read and when the event counts as expired. A table gives
 * expirationOf tags in many spellings and expects a number or nothing. The second test tries
 * expiredAt around a fixed moment and expiredNow against the system clock.
 */
#include "nostr/expiration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tiervale::nostr {
namespace {

Event withTags(Tags tags) {
  Event e;
  e.tags = std::move(tags);
  return e;
}

TEST(Expiration, OnlyTheFirstDecimalExpirationTagCounts) {
  struct Case {
    std::string_view name;
    Tags tags;
    std::optional<int64_t> want;
  };
  // A lone key is passed over, so the 9 behind it counts. "soon" has a value and settles the
  // matter: the 9 behind it is not consulted.
  const Case cases[] = {
      {"none", {{"t", "x"}}, std::nullopt},
      {"decimal", {{"expiration", "1700000000"}}, 1700000000},
      {"leading zeros", {{"expiration", "0042"}}, 42},
      {"negative", {{"expiration", "-5"}}, -5},
      {"after other tags", {{"e", "x"}, {"expiration", "7", "extra"}}, 7},
      {"a key alone is no tag", {{"expiration"}, {"expiration", "9"}}, 9},
      {"the first tag decides", {{"expiration", "soon"}, {"expiration", "9"}}, std::nullopt},
      {"empty", {{"expiration", ""}}, std::nullopt},
      {"fraction", {{"expiration", "1700000000.5"}}, std::nullopt},
      {"exponent", {{"expiration", "1e9"}}, std::nullopt},
      {"hex", {{"expiration", "0x10"}}, std::nullopt},
      {"plus sign", {{"expiration", "+5"}}, std::nullopt},
      {"blank around", {{"expiration", " 5"}}, std::nullopt},
      {"past int64", {{"expiration", "99999999999999999999"}}, std::nullopt},
      {"another key's case", {{"Expiration", "5"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expirationOf(withTags(c.tags)), c.want);
  }
}

TEST(Expiration, ExpiredFromItsMomentOn) {
  // The moment itself is included: 999 is still before it, 1000 is already expired.
  const Event e = withTags({{"expiration", "1000"}});
  EXPECT_FALSE(expiredAt(e, 999));
  EXPECT_TRUE(expiredAt(e, 1000));
  EXPECT_TRUE(expiredAt(e, 1001));
  EXPECT_FALSE(expiredAt(withTags({{"expiration", "never"}}), 1 << 30)) << "ignored";

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The expired tag lies a second back and the live one an hour ahead, so time passing during the
  // test changes neither result.
  EXPECT_TRUE(expiredNow(withTags({{"expiration", std::to_string(now - 1)}})));
  EXPECT_FALSE(expiredNow(withTags({{"expiration", std::to_string(now + 3600)}})));
  EXPECT_FALSE(expiredNow(withTags({})));
}

}  // namespace
}  // namespace tiervale::nostr
