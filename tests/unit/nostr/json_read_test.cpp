/*
 * Feeds JSON text to parseEvent and parseFilter and checks either the struct that comes back or a
 * part of the message in the failed status. The event tests start from eventWith, which builds one
 * good event; the success tests splice members into it, and most rows of the failure table break
 * it in one place. Filters are short enough to be written out whole. A round trip through
 * eventToJson ties the reader to the writer.
 */
#include "nostr/json_read.h"

#include <gtest/gtest.h>

#include "nostr/json_write.h"
#include "nostr/test_vectors.h"

namespace tiervale::nostr {
namespace {

// A well-formed event with `members` spliced in before the closing brace.
std::string eventWith(std::string_view members, bool withId = true) {
  // The text of `members` goes in right after the sig member, so it must bring its own leading
  // comma: `,"n":1` gives `"sig":"s","n":1}`. An empty string leaves the plain event.
  std::string s = "{";
  if (withId) s += R"("id":"i",)";
  s += R"("pubkey":"p","created_at":1,"kind":2,"tags":[["e","x"]],"content":"c","sig":"s")";
  s += members;
  s += "}";
  return s;
}

TEST(ParseEvent, RealClientEvents) {
  // When the data file can't be read, vectors() returns empty lists and records a failure just in
  // the test that called it first. Without this check the loop would run zero times in later tests
  // and they would pass.
  ASSERT_FALSE(testing::vectors().events.empty());
  for (const auto& v : testing::vectors().events) {
    SCOPED_TRACE(v.name);
    auto e = parseEvent(v.json);
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->id, v.id);
    EXPECT_EQ(e->pubkey, v.pubkey);
    EXPECT_EQ(e->sig, v.sig);
    // These events carry nothing beyond the standard members, so nothing may land among the
    // extras.
    EXPECT_TRUE(e->extraMembers.empty());
    // Our wire form reads back as the same event.
    auto again = parseEvent(eventToJson(*e));
    ASSERT_TRUE(again.ok()) << again.status().message();
    // Compares the whole struct, so a member that the writer drops or alters shows up here.
    // eventToJson leaves extraMembers out by default, which is why the check above that they are
    // empty has to hold for this one to make sense.
    EXPECT_EQ(*again, *e);
  }
}

TEST(ParseEvent, Members) {
  auto e = parseEvent(eventWith(""));
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->id, "i");
  EXPECT_EQ(e->pubkey, "p");
  EXPECT_EQ(e->created_at, 1);
  EXPECT_EQ(e->kind, 2);
  EXPECT_EQ(e->tags, (Tags{{"e", "x"}}));
  EXPECT_EQ(e->content, "c");
  EXPECT_EQ(e->sig, "s");

  auto escaped = parseEvent(R"({"pubkey":"p","created_at":-7,"kind":-1,"tags":[[],["a\u0000b"]],"content":"\ud83d\ude00\n\u003c","sig":"s"})");
  ASSERT_TRUE(escaped.ok()) << escaped.status().message();
  EXPECT_EQ(escaped->id, "") << "an absent id reads as empty";
  EXPECT_EQ(escaped->created_at, -7) << "negative numbers are kept for the relay's rules";
  EXPECT_EQ(escaped->kind, -1);
  // The length 3 is needed because a std::string made from the literal alone would stop at the NUL
  // and hold just "a".
  EXPECT_EQ(escaped->tags, (Tags{{}, {std::string("a\0b", 3)}}));
  EXPECT_EQ(escaped->content, "😀\n<");

  // The 14 is the length of `"created_at":1`, so the comma after it stays in place. Both calls of
  // eventWith give the same text, so a position found in one fits the other. The new value is the
  // largest int64; one more is refused in MalformedInputs.
  auto large = parseEvent(eventWith("").replace(eventWith("").find("\"created_at\":1"), 14,
                                                 "\"created_at\":9223372036854775807"));
  ASSERT_TRUE(large.ok()) << large.status().message();
  EXPECT_EQ(large->created_at, INT64_MAX);
}

TEST(ParseEvent, ExtraMembersKeptInWireForm) {
  struct Case {
    std::string_view name;
    // Passed to eventWith, so a text that isn't empty starts with a comma.
    std::string members;
    std::string extra;
  };
  // The numbers row holds the largest uint64, which would lose its last digits if it went through
  // a double.
  const std::vector<Case> cases = {
      {"none", "", ""},
      {"string and array", R"(,"relays":["wss://a","<b>"])", R"(,"relays":["wss://a","\u003cb\u003e"])"},
      {"nested object and literals", R"(, "o" : {"a":null,"b":[true,false]})", R"(,"o":{"a":null,"b":[true,false]})"},
      {"numbers", R"(,"n":[-3,18446744073709551615,2.5,1e3])", R"(,"n":[-3,18446744073709551615,2.5,1000])"},
      {"key escaped", R"(,"a\"<":1)", R"(,"a\"\u003c":1)"},
      {"order kept", R"(,"z":1,"a":2)", R"(,"z":1,"a":2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parseEvent(eventWith(c.members));
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->extraMembers, c.extra);
  }
  // Extras in front of the known members are kept too.
  auto front = parseEvent(R"({"x":1,"pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"","sig":""})");
  ASSERT_TRUE(front.ok()) << front.status().message();
  // The comma leads although x was the first member of its object, so the string can always be
  // pasted behind the known members.
  EXPECT_EQ(front->extraMembers, R"(,"x":1)");
}

TEST(ParseEvent, MalformedInputs) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string error;  // expected in the message
  };
  std::string good = eventWith("");
  // Changes the first match in a fresh copy of the good event, so rows don't affect one another.
  // `from` must occur in it, or find gives npos and replace throws. To drop a whole member, `from`
  // takes its comma along so that the rest stays valid JSON; sig comes last and therefore takes
  // the comma in front of it.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // For integers the written form counts, not just the value: 1.0 and 1e3 are refused though they
  // are whole numbers. 9223372036854775808 is one past int64 but still valid JSON, so the message
  // names the member; a number past uint64 already fails as invalid JSON. A repeated member is an
  // error even when the first one was fine, so neither value silently wins.
  const std::vector<Case> cases = {
      {"empty text", "", "invalid JSON"},
      {"not JSON", "hello", "invalid JSON"},
      {"cut short", good.substr(0, good.size() - 1), "invalid JSON"},
      {"trailing text", good + " x", "invalid JSON"},
      {"invalid UTF-8", replaced("\"c\"", "\"\xff\""), "invalid JSON"},
      {"lone surrogate", replaced("\"c\"", R"("\ud800")"), "invalid JSON"},
      {"array", "[" + good + "]", "not a JSON object"},
      {"string", R"("event")", "not a JSON object"},
      {"pubkey missing", replaced(R"("pubkey":"p",)", ""), R"("pubkey" is missing)"},
      {"created_at missing", replaced(R"("created_at":1,)", ""), R"("created_at" is missing)"},
      {"kind missing", replaced(R"("kind":2,)", ""), R"("kind" is missing)"},
      {"tags missing", replaced(R"("tags":[["e","x"]],)", ""), R"("tags" is missing)"},
      {"content missing", replaced(R"("content":"c",)", ""), R"("content" is missing)"},
      {"sig missing", replaced(R"(,"sig":"s")", ""), R"("sig" is missing)"},
      {"created_at fraction", replaced("\"created_at\":1", "\"created_at\":1.5"), R"("created_at" must be a 64-bit integer)"},
      {"created_at 1.0", replaced("\"created_at\":1", "\"created_at\":1.0"), "must be a 64-bit integer"},
      {"created_at exponent", replaced("\"created_at\":1", "\"created_at\":1e3"), "must be a 64-bit integer"},
      {"created_at string", replaced("\"created_at\":1", "\"created_at\":\"1\""), "must be a 64-bit integer"},
      {"created_at past int64", replaced("\"created_at\":1", "\"created_at\":9223372036854775808"), "must be a 64-bit integer"},
      {"created_at past uint64", replaced("\"created_at\":1", "\"created_at\":99999999999999999999"), "invalid JSON"},
      {"kind null", replaced("\"kind\":2", "\"kind\":null"), R"("kind" must be a 64-bit integer)"},
      {"kind true", replaced("\"kind\":2", "\"kind\":true"), "must be a 64-bit integer"},
      {"id number", replaced(R"("id":"i")", R"("id":1)"), R"("id" must be a string)"},
      {"pubkey null", replaced(R"("pubkey":"p")", R"("pubkey":null)"), R"("pubkey" must be a string)"},
      {"content object", replaced(R"("content":"c")", R"("content":{})"), R"("content" must be a string)"},
      {"sig array", replaced(R"("sig":"s")", R"("sig":["s"])"), R"("sig" must be a string)"},
      {"tags object", replaced(R"([["e","x"]])", "{}"), R"("tags" must be an array of arrays of strings)"},
      {"tags flat", replaced(R"([["e","x"]])", R"(["e","x"])"), "must be an array of arrays of strings"},
      {"tag with a number", replaced(R"([["e","x"]])", R"([["e",1]])"), "must be an array of arrays of strings"},
      {"tag with null", replaced(R"([["e","x"]])", R"([["e",null]])"), "must be an array of arrays of strings"},
      {"tags null", replaced(R"([["e","x"]])", "null"), "must be an array of arrays of strings"},
      {"id twice", good.substr(0, good.size() - 1) + R"(,"id":"j"})", R"("id" appears twice)"},
      {"content twice", good.substr(0, good.size() - 1) + R"(,"content":"d"})", R"("content" appears twice)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parseEvent(c.json);
    ASSERT_FALSE(e.ok());
    // Looks for a part of the message, since several rows give just its tail. The member name is
    // then checked by a neighbouring row, as with created_at.
    EXPECT_NE(e.status().message().find(c.error), std::string::npos) << e.status().message();
  }
}

TEST(ParseFilter, Members) {
  struct Case {
    std::string_view name;
    std::string json;
    Filter want;
  };
  Filter full;
  // Lists are given as explicit vectors because a member that is present but empty is a different
  // value from one that is absent.
  full.ids = std::vector<std::string>{"a", "b"};
  full.authors = std::vector<std::string>{"c"};
  full.kinds = std::vector<int64_t>{0, 65537, -1};
  // Tag filters are stored without the leading #, and names longer than one letter are accepted:
  // "#emoji" becomes "emoji".
  full.tags = {{"e", {"x", "y"}}, {"emoji", {"z"}}};
  full.since = -10;
  full.until = 20;
  full.limit = -3;
  full.search = "s";
  // Must not compare equal to a default Filter, or the row for empty lists could not tell them
  // from missing ones.
  Filter empties;
  empties.ids = std::vector<std::string>{};
  empties.authors = std::vector<std::string>{};
  empties.kinds = std::vector<int64_t>{};
  empties.tags = {{"p", {}}};
  Filter limitOnly;
  limitOnly.limit = 5;
  // A null member leaves the default in place, also for a tag, where no entry is made. A bare "#"
  // has no tag name and is ignored like an unknown member. A limit of 0 can't be told from a
  // missing limit, so it equals the default Filter.
  const std::vector<Case> cases = {
      {"empty object", "{}", Filter{}},
      {"every member", R"({"ids":["a","b"],"authors":["c"],"kinds":[0,65537,-1],"#e":["x","y"],"#emoji":["z"],"since":-10,"until":20,"limit":-3,"search":"s"})", full},
      {"present but empty lists", R"({"ids":[],"authors":[],"kinds":[],"#p":[]})", empties},
      {"null means absent", R"({"ids":null,"kinds":null,"#e":null,"since":null,"limit":null,"search":null})", Filter{}},
      {"unknown members ignored", R"({"limit":5,"foo":[1],"#":["x"],"relays":{"a":1}})", limitOnly},
      {"limit zero", R"({"limit":0})", Filter{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseFilter(c.json);
    ASSERT_TRUE(f.ok()) << f.status().message();
    EXPECT_EQ(*f, c.want);
  }
}

// Unknown members are ignored, but a known one of the wrong type fails the whole filter, as does a
// single bad element in a list. For tags the message keeps the # so that it shows the name as it
// was sent.
TEST(ParseFilter, MalformedInputs) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", "invalid JSON"},
      {"array", "[]", "not a JSON object"},
      {"ids string", R"({"ids":"a"})", R"("ids" must be an array of strings)"},
      {"authors with number", R"({"authors":["a",1]})", R"("authors" must be an array of strings)"},
      {"kinds with string", R"({"kinds":["1"]})", R"("kinds" must be an array of 64-bit integers)"},
      {"kinds with fraction", R"({"kinds":[1.5]})", "must be an array of 64-bit integers"},
      {"kinds past int64", R"({"kinds":[9223372036854775808]})", "must be an array of 64-bit integers"},
      {"tag values numbers", R"({"#e":[1]})", R"("#e" must be an array of strings)"},
      {"tag value string", R"({"#e":"x"})", R"("#e" must be an array of strings)"},
      {"since string", R"({"since":"1"})", R"("since" must be a 64-bit integer)"},
      {"until fraction", R"({"until":1.5})", R"("until" must be a 64-bit integer)"},
      {"limit true", R"({"limit":true})", R"("limit" must be a 64-bit integer)"},
      {"search number", R"({"search":1})", R"("search" must be a string)"},
      {"kinds twice", R"({"kinds":[1],"kinds":[2]})", R"("kinds" appears twice)"},
      {"tag twice", R"({"#e":["a"],"#e":["b"]})", R"("#e" appears twice)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseFilter(c.json);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.status().message().find(c.error), std::string::npos) << f.status().message();
  }
}

}  // namespace
}  // namespace tiervale::nostr
