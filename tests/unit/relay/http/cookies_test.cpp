/*
 * Checks the lookup of a cookie by name, first in one header value and then across the headers of
 * a request. A malformed cookie counts as absent, so the search goes on to a later one of the same
 * name, and an empty value is still a find, distinct from no value.
 */
#include "relay/http/cookies.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

TEST(CookiesTest, FindsTheFirstWellFormedCookie) {
  struct Case {
    std::string_view name;
    std::string_view header;
    std::optional<std::string> want;
  };
  // The control byte literal is written in two pieces because a hex escape takes in as many digits
  // as follow, and b is one.
  const Case cases[] = {
      {"only cookie", "nip98=abc", "abc"},
      {"among others, blanks trimmed", "a=1;  nip98=abc ; b=2", "abc"},
      {"no such cookie", "a=1; nip=2; nip988=3", std::nullopt},
      {"empty header", "", std::nullopt},
      {"quotes stripped", "nip98=\"abc\"", "abc"},
      {"lone quote is not well formed", "nip98=\"", std::nullopt},
      {"quote inside the value", "nip98=a\"b", std::nullopt},
      {"backslash makes it absent", "nip98=a\\b", std::nullopt},
      {"control byte makes it absent", std::string_view("nip98=a\x01" "b", 8), std::nullopt},
      {"byte above 0x7e makes it absent", "nip98=caf\xc3\xa9", std::nullopt},
      {"a later well-formed one is taken", "nip98=a\\b; nip98=second", "second"},
      {"the first well-formed one decides", "nip98=first; nip98=second", "first"},
      {"blank inside the value kept", "nip98=a b", "a b"},
      {"value may hold '='", "nip98=a=b", "a=b"},
      {"empty value", "nip98=", ""},
      {"name compared exactly", "NIP98=x", std::nullopt},
      {"invalid name skipped", "ni p98=x; nip98=y", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findCookieInHeader(c.header, "nip98"), c.want);
  }
}

TEST(CookiesTest, ReadsEveryCookieHeaderInOrder) {
  HttpRequest r;
  // The first nip98 ends in a backslash and is passed over, so the search has to carry on into the
  // next header. The two spellings of the header name must both be recognised.
  r.headers = {{"Host", "x"}, {"cookie", "a=1; nip98=bad\\"}, {"Cookie", "nip98=good"}};
  EXPECT_EQ(findCookie(r, "nip98"), "good");
  EXPECT_EQ(findCookie(r, "a"), "1");
  EXPECT_EQ(findCookie(r, "b"), std::nullopt);
}

}  // namespace
}  // namespace tiervale::relay
