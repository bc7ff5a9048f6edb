/*
 * Runs printable over text that is kept and text that is escaped. Well-formed UTF-8 comes through
 * unchanged apart from control characters, and each byte of a malformed sequence is escaped by
 * itself.
 */
#include "util/printable.h"

#include <gtest/gtest.h>

namespace tiervale::util {
namespace {

TEST(Printable, EscapesWhatATerminalWouldObey) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the nul, which a plain literal would lose. Literals such as
  // "\x9b" "31m" are split because a hex escape would otherwise take the digits 31 as its own.
  struct Case {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"plain text", "line 3: not JSON", "line 3: not JSON"},
      {"backslash and quote kept", R"({"content":"a\"b\\c"})", R"({"content":"a\"b\\c"})"},
      {"colour escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell, title escape", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"line feed, carriage return, tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"nul and del", "a\0b\x7f"s, "a\\x00b\\x7f"},
      {"C1 CSI in UTF-8", "\xc2\x9b" "31m", "\\u009b31m"},
      {"first printable after C1", "\xc2\xa0", "\xc2\xa0"},
      {"other UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"lone C1 byte", "\x9b" "31m", "\\x9b31m"},
      {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"cut sequence", "ab\xe2\x80", "ab\\xe2\\x80"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.in), c.want);
  }
}

}  // namespace
}  // namespace tiervale::util
