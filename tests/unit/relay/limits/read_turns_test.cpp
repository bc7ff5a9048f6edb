// Reads by address: a few connections of one address at once, the rest in order, other
// addresses untouched.
#include "relay/limits/read_turns.h"

#include <gtest/gtest.h>

#include <string>

namespace tiervale::relay {
namespace {

TEST(ReadTurns, AFewOfOneAddressAtOnceTheRestInOrder) {
  ReadTurns turns;
  std::string woke;
  for (size_t i = 0; i < ReadTurns::kReadersPerAddress; i++)
    ASSERT_TRUE(turns.enter("flood", [] { FAIL() << "had a turn at once"; }));
  EXPECT_FALSE(turns.enter("flood", [&] { woke += "a"; }));
  EXPECT_FALSE(turns.enter("flood", [&] { woke += "b"; }));
  EXPECT_TRUE(turns.enter("member", [] {})) << "another address does not wait";
  turns.leave("member");
  turns.leave("flood");
  EXPECT_EQ(woke, "a") << "a turn passes straight to the first waiting";
  turns.leave("flood");
  EXPECT_EQ(woke, "ab");
  for (size_t i = 0; i < ReadTurns::kReadersPerAddress; i++) turns.leave("flood");
  // All turns given back: the address starts afresh.
  for (size_t i = 0; i < ReadTurns::kReadersPerAddress; i++) EXPECT_TRUE(turns.enter("flood", [] {}));
}

}  // namespace
}  // namespace tiervale::relay
