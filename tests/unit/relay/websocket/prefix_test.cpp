/*
 * Checks that prefixed puts "word: " before a refusal message unless the message already begins
 * with such a prefix.
 */
#include <gtest/gtest.h>

#include "relay/relay_config.h"

namespace tiervale::relay {
namespace {

// The text before the first ": " counts as a prefix if it holds no blank, even when empty. In "x
// y: a: b" that text is "x y", so "blocked: " is added.
TEST(Prefixed, AddsPrefixOnlyWhenMessageHasNone) {
  struct Case {
    std::string_view name, prefix, message, want;
  };
  const Case cases[] = {
      {"plain message", "blocked", "not authorized", "blocked: not authorized"},
      {"already prefixed", "blocked", "duplicate: event already exists",
       "duplicate: event already exists"},
      {"other prefix kept", "error", "invalid: bad", "invalid: bad"},
      {"blank before the colon", "blocked", "you are: here", "blocked: you are: here"},
      {"colon without blank", "error", "a:b", "error: a:b"},
      {"first pair decides", "blocked", "x y: a: b", "blocked: x y: a: b"},
      {"empty message", "blocked", "", "blocked: "},
      {"empty prefix word", "error", ": odd", ": odd"},
      {"colon at the end", "error", "tail:", "error: tail:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefixed(c.prefix, c.message), c.want);
  }
}

}  // namespace
}  // namespace tiervale::relay
