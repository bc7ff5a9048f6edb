/*
 * Checks the text of one log line: a twelve-hour time, a three-letter level, the message, then the
 * fields as name=value. The time is passed in, so the results do not depend on the clock or time
 * zone.
 */
#include "util/logger.h"

#include <gtest/gtest.h>

namespace tiervale::util {
namespace {

// The other members stay zero, which is enough because the format shows only hour and minute.
std::tm at(int hour, int minute) {
  std::tm tm{};
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return tm;
}

TEST(Logger, LineFormat) {
  struct Case {
    std::string_view name;
    std::tm time;
    LogLevel level;
    std::vector<LogField> fields;
    std::string want;
  } cases[] = {
      {"afternoon", at(15, 4), LogLevel::Info, {}, "3:04PM INF running on http://0.0.0.0:3334"},
      {"midnight", at(0, 0), LogLevel::Debug, {{"path", "./db"}}, "12:00AM DBG running on http://0.0.0.0:3334 path=./db"},
      {"noon", at(12, 30), LogLevel::Fatal, {}, "12:30PM FTL running on http://0.0.0.0:3334"},
      {"error first, then by name", at(9, 5), LogLevel::Debug,
       {{"zeta", "1"}, {"alpha", "2"}, {"error", "boom"}},
       "9:05AM DBG running on http://0.0.0.0:3334 error=boom alpha=2 zeta=1"},
      {"client text escaped", at(9, 5), LogLevel::Debug, {{"reason", "\x1b[2J\nINF forged"}},
       "9:05AM DBG running on http://0.0.0.0:3334 reason=\\x1b[2J\\x0aINF forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatLogLine(c.time, c.level, "running on http://0.0.0.0:3334", c.fields, false), c.want);
  }
}

TEST(Logger, ColouredLineKeepsTheSameText) {
  std::string line = formatLogLine(at(15, 4), LogLevel::Info, "hello", {{"error", "x"}}, true);
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  std::string plain;
  for (size_t i = 0; i < line.size(); i++) {
    // Skips from ESC to the m that ends a colour sequence; the i++ of the outer loop then steps
    // past the m itself.
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') i++;
      continue;
    }
    plain += line[i];
  }
  EXPECT_EQ(plain, "3:04PM INF hello error=x");
}

}  // namespace
}  // namespace tiervale::util
