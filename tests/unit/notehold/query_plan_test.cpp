/*
 * Checks how a filter becomes index scans, with no database opened: prepareQueries gets a layout
 * of invented handles and a filter, and tables of cases are compared with the plan it returns. The
 * tests cover the index and key prefixes chosen, the folding of repeated entries, the errors for
 * malformed filters, and the time range. Prefixes are compared as hex, so each case spells out the
 * key bytes. The cases share only constants and build their own plans, so their order does not
 * matter.
 */
#include "notehold/lmdb/query_plan.h"

#include <gtest/gtest.h>

#include "notehold/test_support.h"
#include "util/hex.h"

namespace tiervale::notehold::lmdb {
namespace {

using testing::F;

// The handles all differ, so a scan planned on the wrong index shows up as a wrong number.
const Layout kLayout{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The 'z' tail is not hex, so planning would fail if it decoded an id or author past the 8 bytes
// its prefix keeps.
const std::string kA = std::string(16, 'a') + std::string(48, 'z');  // only the first 16 are read
const std::string kB = std::string(64, 'b');
const std::string kV = std::string(64, 'c');

using Expected = std::vector<std::pair<MDB_dbi, std::string>>;  // database, prefix in hex

// Leaving kinds out means no list, while an empty vector means a present, empty one; the cases
// need both.
nostr::Filter withTags(std::map<std::string, std::vector<std::string>> tags,
                       std::optional<std::vector<int64_t>> kinds = std::nullopt) {
  nostr::Filter f;
  f.tags = std::move(tags);
  f.kinds = std::move(kinds);
  return f;
}

TEST(Planning, IndexChoice) {
  struct Case {
    std::string_view name;
    nostr::Filter filter;
    Expected want;
  };
  // Ids win over authors, authors over tags, tags over kinds, and created_at is the fallback; an
  // empty list does not count towards the choice. Kinds keep their low 16 bits, so 65537 (0x10001)
  // gives 0001. An address drops the low byte of its kind: 30023 is 0x7547, giving 0075, then 8
  // pubkey bytes, then "id" as 6964.
  const Case cases[] = {
      {"empty filter", {}, {{kLayout.indexCreatedAt, ""}}},
      {"ids with kinds and authors",
       F().ids({kA, kB}).authors({kB}).kinds({1}),
       {{kLayout.indexId, "aaaaaaaaaaaaaaaa"}, {kLayout.indexId, "bbbbbbbbbbbbbbbb"}}},
      {"authors and kinds",
       F().authors({kA, kB}).kinds({1, 7}).tags({{"t", {"x"}}}),
       {{kLayout.indexPubkeyKind, "aaaaaaaaaaaaaaaa0001"}, {kLayout.indexPubkeyKind, "aaaaaaaaaaaaaaaa0007"},
        {kLayout.indexPubkeyKind, "bbbbbbbbbbbbbbbb0001"}, {kLayout.indexPubkeyKind, "bbbbbbbbbbbbbbbb0007"}}},
      {"authors with an empty kinds list",
       F().authors({kA}).kinds({}),
       {{kLayout.indexPubkey, "aaaaaaaaaaaaaaaa"}}},
      {"tag values, one scan each",
       withTags({{"e", {kV, "30023:" + kB + ":id"}}, {"t", {"news"}}}, std::vector<int64_t>{1}),
       {{kLayout.indexTag32, "cccccccccccccccc"},
        {kLayout.indexTagAddr, "0075bbbbbbbbbbbbbbbb6964"},
        {kLayout.indexTag, "6e657773"}}},
      {"tags with an empty kinds list", withTags({{"t", {"x"}}}, std::vector<int64_t>{}),
       {{kLayout.indexTag, "78"}}},
      {"kinds", F().kinds({7, 65537}),
       {{kLayout.indexKind, "0007"}, {kLayout.indexKind, "0001"}}},
      {"only an empty kinds list", F().kinds({}), {{kLayout.indexCreatedAt, ""}}},
      {"empty ids and authors lists",
       F().ids({}).authors({}),
       {{kLayout.indexCreatedAt, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = prepareQueries(kLayout, c.filter);
    ASSERT_OK(plan.status());
    // Stops the test on a count mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(plan->queries.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      const Scan& s = plan->queries[i];
      EXPECT_EQ(s.i, i);
      EXPECT_EQ(s.dbi, c.want[i].first);
      EXPECT_EQ(util::hexEncode(s.prefix), c.want[i].second);
      // Only scans of the id index may set this flag.
      EXPECT_EQ(s.skipTimestamp, s.dbi == kLayout.indexId);
    }
    // The stream checks every event against the whole filter.
    EXPECT_EQ(plan->filter, c.filter);
  }
}

// Listing an author, kind, id or value again names the same scan again: it is planned
// once, so a filter that repeats entries cannot make millions of scans.
TEST(Planning, RepeatedEntriesShareOneScan) {
  struct Case {
    std::string_view name;
    nostr::Filter filter;
    std::vector<std::string> want;  // prefixes in hex
  };
  const std::vector<int64_t> kinds1000(1000, 1);
  const std::vector<std::string> authors1000(1000, kA);
  // Scans keep the order of first appearance. Authors A, B, A with kinds 1, 7, 65537 make nine
  // pairs but four prefixes. The tag name is not part of the prefix and hex case is lost in
  // decoding, so "e" with 'c' digits and "p" with 'C' digits share one scan.
  const Case cases[] = {
      {"authors x kinds", F().authors(authors1000).kinds(kinds1000), {"aaaaaaaaaaaaaaaa0001"}},
      {"kinds wrapping to one prefix", F().authors({kA, kB, kA}).kinds({1, 7, 65537}),
       {"aaaaaaaaaaaaaaaa0001", "aaaaaaaaaaaaaaaa0007", "bbbbbbbbbbbbbbbb0001",
        "bbbbbbbbbbbbbbbb0007"}},
      {"ids", F().ids({kA, kB, kA}), {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}},
      {"kinds", F().kinds(kinds1000), {"0001"}},
      {"tag values with one prefix", withTags({{"e", {kV, kV}}, {"p", {std::string(64, 'C')}}}),
       {"cccccccccccccccc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = prepareQueries(kLayout, c.filter);
    ASSERT_OK(plan.status());
    ASSERT_EQ(plan->queries.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      // Numbering has no gaps where repeats were dropped.
      EXPECT_EQ(plan->queries[i].i, i);
      EXPECT_EQ(util::hexEncode(plan->queries[i].prefix), c.want[i]);
    }
  }
}

TEST(Planning, Errors) {
  struct Case {
    std::string_view name;
    nostr::Filter filter;
    std::string error;
  };
  // The length is right, so only the 'g' among the first 16 digits can cause the error.
  const std::string bad16 = "aaaaaaaaaaaaaaag" + std::string(48, 'a');
  const Case cases[] = {
      {"id of 63", F().ids({kB, kB.substr(1)}), "invalid id '" + kB.substr(1) + "'"},
      {"id of 65", F().ids({kB + "b"}), "invalid id '" + kB + "b'"},
      {"id with a non-hex start", F().ids({bad16}), "invalid id '" + bad16 + "'"},
      {"first bad id reported", F().ids({"x", "y"}), "invalid id 'x'"},
      {"pubkey", F().authors({"abc"}).kinds({1}),
       "invalid pubkey 'abc'"},
      {"empty tag lists", withTags({{"e", {}}, {"p", {}}}), "empty tag filters"},
      {"empty tag lists with kinds", withTags({{"e", {}}}, std::vector<int64_t>{1}), "empty tag filters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepareQueries(kLayout, c.filter).status().message(), c.error);
  }
}

// Scans start at until (inclusive) and end below since, both clamped to what a stored
// created_at can be; a range no event can fall in (or a filter with a present, empty
// list) starts at 0 and ends below 0xffffffff, so its scans end at their first key.
TEST(Planning, TimeBounds) {
  struct Case {
    std::optional<int64_t> since, until;
    uint32_t wantSince;
    std::string wantBound;  // hex
    // Rows that omit this have no ids list; the last row sets an empty one, which makes the range
    // impossible.
    std::optional<std::vector<std::string>> ids = std::nullopt;
  };
  // Values beyond 32 bits are clamped, not wrapped: until 0x100000005 gives ffffffff, not
  // 00000005. Equal bounds such as 100 and 100 are still a valid range.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, "ffffffff"},
      {std::nullopt, 0, 0, "00000000"},
      {std::nullopt, 1700000000, 0, "6553f100"},
      {std::nullopt, 0xFFFFFFFF, 0, "ffffffff"},
      {std::nullopt, 0x100000005, 0, "ffffffff"},
      {-1, std::nullopt, 0, "ffffffff"},
      {1700000000, std::nullopt, 1700000000, "ffffffff"},
      {100, 100, 100, "00000064"},
      {std::nullopt, -1, 0xFFFFFFFF, "00000000"},
      {0x100000000, std::nullopt, 0xFFFFFFFF, "00000000"},
      {101, 100, 0xFFFFFFFF, "00000000"},
      {std::nullopt, std::nullopt, 0xFFFFFFFF, "00000000", std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.since.value_or(-99) << " " << c.until.value_or(-99));
    nostr::Filter f;
    f.ids = c.ids;
    // One kind gives one scan with prefix 0001, so its starting point is those two bytes followed
    // by until as four big-endian bytes: 100 gives 000100000064.
    f.kinds = std::vector<int64_t>{1};
    f.since = c.since;
    f.until = c.until;
    auto plan = prepareQueries(kLayout, f);
    ASSERT_OK(plan.status());
    EXPECT_EQ(plan->since, c.wantSince);
    EXPECT_EQ(util::hexEncode(plan->queries[0].startingPoint), "0001" + c.wantBound);
  }
}

}  // namespace
}  // namespace tiervale::notehold::lmdb
