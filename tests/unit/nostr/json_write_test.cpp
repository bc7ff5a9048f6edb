#include "nostr/json_write.h"

#include <gtest/gtest.h>

#include "nostr/json_read.h"
#include "nostr/test_vectors.h"

namespace tiervale::nostr {
namespace {

struct EscapeCase {
  std::string_view name;
  // Raw bytes, in some rows not valid UTF-8.
  std::string input;
  std::string wire;  // appendWireString
  std::string id;    // the same text inside serializeForId
};

const std::vector<EscapeCase>& escapeCases() {
  // The controls row gives its length because the text starts with a NUL. The literal "\xff" "b"
  // is split because b is a hex digit and would join the escape.
  static const std::vector<EscapeCase> cases = {
      {"plain", "hello", R"("hello")", R"("hello")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short control forms", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls lowercase hex", std::string("\x00\x01\x0b\x1b\x1f", 5),
       R"("\u0000\u0001\u000b\u001b\u001f")", R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"delete is not a control", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"markup", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")",
       "\"a\u2028b\u2029c\""},
      {"neighbours of the separators stay", "\u2027\u202a", "\"\u2027\u202a\"", "\"\u2027\u202a\""},
      {"non-ASCII and emoji unchanged", "é日😀", "\"é日😀\"", "\"é日😀\""},
      {"slash unchanged", "a/b", R"("a/b")", R"("a/b")"},
      // The wire carries valid UTF-8 only; the id form hashes the bytes as they are.
      {"stray byte", "a\xff" "b", R"("a\ufffdb")", "\"a\xff" "b\""},
      {"cut-short sequence", "\xe6\x97", R"("\ufffd\ufffd")", "\"\xe6\x97\""},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")", "\"\xc0\xaf\""},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xed\xa0\x80\""},
  };
  return cases;
}

TEST(JsonWrite, WireStringEscaping) {
  for (const auto& c : escapeCases()) {
    SCOPED_TRACE(c.name);
    // Starts with text in it, so a function that overwrites instead of appending fails.
    std::string out = "x";
    appendWireString(out, c.input);
    EXPECT_EQ(out, "x" + c.wire);
  }
}

// Plain runs are skipped a word at a time: a byte that needs escaping is found wherever it
// lies in or across the words of a longer text, and the text around it is kept whole.
TEST(JsonWrite, WireStringFindsEscapesAtEveryOffset) {
  const std::string plain = "abcdefghijklmnopqrstu";
  const std::vector<std::string> specials = {"\"", "\\", "<", "&", "\x01", "\x1f", "\xff", "\xc3\xa9", "\u2028"};
  for (const std::string& special : specials) {
    std::string alone;
    appendWireString(alone, special);
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                                      << " at " << at);
      std::string out;
      appendWireString(out, plain.substr(0, at) + special + plain.substr(at));
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"");
    }
  }
}

TEST(JsonWrite, IdFormEscapesLikeJsonStringify) {
  for (const auto& c : escapeCases()) {
    SCOPED_TRACE(c.name);
    Event e;
    e.pubkey = "pk";
    e.created_at = 1;
    e.kind = 2;
    // The same input goes in as tag value and as content, since both must be escaped alike.
    e.tags = {{"t", c.input}};
    e.content = c.input;
    EXPECT_EQ(serializeForId(e), "[0,\"pk\",1,2,[[\"t\"," + c.id + "]]," + c.id + "]");
  }
}

TEST(JsonWrite, IdFormMatchesRealClient) {
  ASSERT_FALSE(testing::vectors().events.empty());
  for (const auto& v : testing::vectors().events) {
    SCOPED_TRACE(v.name);
    auto e = parseEvent(v.json);
    ASSERT_TRUE(e.ok()) << e.status().message();
    // The id is a hash of this text, so one differing byte would give another id.
    EXPECT_EQ(serializeForId(*e), v.serialized);
  }
}

TEST(JsonWrite, IdFormNumbersAndEmptyTags) {
  Event e;
  e.pubkey = "p";
  e.created_at = -5;
  // This is 2 to the 32nd, which would come out as 0 if the kind passed through 32 bits.
  e.kind = 4294967296;
  e.tags = {{}, {"e"}};
  EXPECT_EQ(serializeForId(e), R"([0,"p",-5,4294967296,[[],["e"]],""])");
}

TEST(JsonWrite, EventMemberOrderAndExtras) {
  Event e;
  e.id = "i";
  e.pubkey = "p";
  e.created_at = 1700000000;
  e.kind = 1;
  e.tags = {{"e", "x", "<"}, {"p"}};
  e.content = "c&";
  e.sig = "s";
  // Has the shape parseEvent produces, with a leading comma, and is written out unchanged.
  e.extraMembers = R"(,"relays":["wss://a"],"n":1)";
  // Has no closing brace, so it serves as the start of both expected texts.
  const std::string base =
      R"({"id":"i","pubkey":"p","created_at":1700000000,"kind":1,"tags":[["e","x","\u003c"],["p"]],"content":"c\u0026","sig":"s")";
  EXPECT_EQ(eventToJson(e), base + "}");
  EXPECT_EQ(eventToJson(e, true), base + R"(,"relays":["wss://a"],"n":1})");
  std::string out = "[";
  appendEventJson(out, e);
  EXPECT_EQ(out, "[" + base + "}");

  e.tags.clear();
  EXPECT_NE(eventToJson(e).find(R"("tags":[],)"), std::string::npos);
}

TEST(JsonWrite, FilterToJson) {
  struct Case {
    std::string_view name;
    Filter filter;
    std::string json;
  };
  Filter full;
  full.ids = std::vector<std::string>{"a"};
  full.authors = std::vector<std::string>{"b", "c"};
  full.kinds = std::vector<int64_t>{0, 1};
  // Set with p before e, yet the expected text has #e first: tags are written by name.
  full.tags = {{"p", {"x"}}, {"e", {"<y>"}}};
  full.since = 10;
  full.until = -1;
  full.limit = 5;
  full.search = "q\"";
  Filter empties;
  empties.ids = std::vector<std::string>{};
  empties.kinds = std::vector<int64_t>{};
  empties.tags = {{"t", {}}};
  // Just a limit of 0 is left out; a negative one is written.
  Filter negative;
  negative.limit = -1;
  const std::vector<Case> cases = {
      {"absent members left out", Filter{}, "{}"},
      {"present but empty kept", empties, R"({"ids":[],"kinds":[],"#t":[]})"},
      {"every member", full,
       R"({"ids":["a"],"authors":["b","c"],"kinds":[0,1],"#e":["\u003cy\u003e"],"#p":["x"],"since":10,"until":-1,"limit":5,"search":"q\""})"},
      {"negative limit", negative, R"({"limit":-1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filterToJson(c.filter), c.json);
    // Parses the expected text, not the output, so the reader is checked even when the writer
    // fails.
    auto back = parseFilter(c.json);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(*back, c.filter);
  }
}

}  // namespace
}  // namespace tiervale::nostr
