/*
 * Parses filters from JSON and matches each against one fixed event. The rows change one condition
 * at a time, so a failure points at the rule that broke; a few combine conditions, which must all
 * hold. Since the filters go through parseFilter, the table also depends on how JSON is decoded.
 */
#include "nostr/filter.h"

#include <gtest/gtest.h>

#include "nostr/json_read.h"

namespace tiervale::nostr {
namespace {

// The bare "p" tag has no value to compare, and the two "t" tags show that a later one counts as
// well.
Event sample() {
  Event e;
  e.id = std::string(64, 'a');
  e.pubkey = std::string(64, 'b');
  e.created_at = 100;
  e.kind = 1;
  e.tags = {{"e", "x"}, {"p"}, {"t", "first", "extra"}, {"t", "second"}};
  return e;
}

TEST(Filter, MatchesLiveEvents) {
  struct Case {
    std::string_view name;
    std::string filter;  // JSON
    bool match;
  };
  const std::string id = std::string(64, 'a'), pk = std::string(64, 'b');
  // A missing condition lets everything through, while an empty list lets nothing through. Kind
  // 65537 would become 1, the event's own kind, if it were cut to 16 bits, so that row must not
  // match.
  const std::vector<Case> cases = {
      {"empty filter", "{}", true},
      {"id listed", R"({"ids":["x",")" + id + R"("]})", true},
      {"id not listed", R"({"ids":["x"]})", false},
      {"id prefix is not enough", R"({"ids":[")" + id.substr(0, 16) + R"("]})", false},
      {"id in capitals", R"({"ids":[")" + std::string(64, 'A') + R"("]})", false},
      {"ids present but empty", R"({"ids":[]})", false},
      {"author listed", R"({"authors":[")" + pk + R"("]})", true},
      {"authors present but empty", R"({"authors":[]})", false},
      {"kind listed", R"({"kinds":[0,1]})", true},
      {"kind not listed", R"({"kinds":[2]})", false},
      {"kind compared whole, not modulo 65536", R"({"kinds":[65537]})", false},
      {"kinds present but empty", R"({"kinds":[]})", false},
      {"since equal", R"({"since":100})", true},
      {"since after", R"({"since":101})", false},
      {"until equal", R"({"until":100})", true},
      {"until before", R"({"until":99})", false},
      {"since and until around", R"({"since":-1,"until":1000})", true},
      {"tag value listed", R"({"#e":["y","x"]})", true},
      {"tag value not listed", R"({"#e":["y"]})", false},
      {"tag without value never matches", R"({"#p":[""]})", false},
      {"later tag of the same key", R"({"#t":["second"]})", true},
      {"tag with extra elements", R"({"#t":["first"]})", true},
      {"value under another key", R"({"#t":["x"]})", false},
      {"tag condition present but empty", R"({"#e":[]})", false},
      {"every tag condition must hold", R"({"#e":["x"],"#t":["nope"]})", false},
      {"all conditions hold", R"({"ids":[")" + id + R"("],"authors":[")" + pk + R"("],"kinds":[1],"#e":["x"],"#t":["second"],"since":100,"until":100})", true},
      {"limit and search play no part", R"({"limit":-1,"search":"zzz"})", true},
  };
  const Event e = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseFilter(c.filter);
    // Ends the whole test when a filter does not parse, since the next line would use a value that
    // is not there.
    ASSERT_TRUE(f.ok()) << f.status().message();
    EXPECT_EQ(matches(*f, e), c.match);
  }
}

}  // namespace
}  // namespace tiervale::nostr
