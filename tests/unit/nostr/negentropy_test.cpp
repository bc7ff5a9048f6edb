/*
 * Checks set reconciliation with the Negentropy protocol, in which two sides swap messages about
 * ranges of their sorted items until the client knows which ids it alone has and which it lacks.
 * The small parts come first, against fixed bytes: varints, fingerprints, bounds and the message
 * coding. Then initiate opens an exchange, respond answers for the relay and reconcile takes the
 * answer and gives the next message or none. Items must go through sortItems before those calls.
 * The last tests look at how an answer is cut when it reaches the frame limit.
 */
#include "nostr/negentropy.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "util/hex.h"

namespace tiervale::nostr::negentropy {
namespace {

std::string hex(std::string_view bytes) { return util::hexEncode(bytes); }
// Dereferences the result unchecked, so the text must be valid hex.
std::string unhex(std::string_view text) { return *util::hexDecode(text); }

// The result of the decoding isn't looked at, so callers pass all 64 digits of an id.
Id idFromHex(std::string_view text) {
  Id id{};
  util::hexDecodePrefix(text, id.data(), id.size());
  return id;
}

// The id pattern the reference vectors below were made with (nostr-tools' nip77 module
// run as a black box): byte j of id i is (7i + 13j + 31 seed) mod 256.
Id patternId(size_t i, size_t seed) {
  Id id;
  // The cast does the mod 256. With seed 1, id 0 starts with 31, hex 1f, and id 1 with 38, hex 26.
  for (size_t j = 0; j < id.size(); ++j) id[j] = static_cast<uint8_t>(i * 7 + j * 13 + seed * 31);
  return id;
}

// Seven bits go into each byte, the highest group first, and the top bit is set on all bytes but
// the last. 300 is 2 * 128 + 44, which gives 82 2c. The largest uint64 needs ten bytes, the first
// of which carries a single bit.
TEST(Negentropy, Varints) {
  struct Case {
    uint64_t value;
    std::string hex;
  };
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {1, "01"},
                                         {127, "7f"},
                                         {128, "8100"},
                                         {300, "822c"},
                                         {16384, "818000"},
                                         {UINT64_MAX, "81ffffffffffffffff7f"}}) {
    SCOPED_TRACE(c.value);
    std::string out;
    appendVarint(out, c.value);
    EXPECT_EQ(hex(out), c.hex);
  }
}

TEST(Negentropy, FingerprintsMatchTheReferenceClient) {
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(fingerprint({}).data()), 16)),
            "7f9c9e31ac8256ca2f258583df262dbc");
  // ff..ff + 01 00..00 wraps to zero: the carry runs through every limb and out.
  std::vector<Item> wrap = {{5, idFromHex(std::string(64, 'f'))},
                            {5, idFromHex("01" + std::string(62, '0'))}};
  // The ids add up to zero, the same sum as for the empty list above, yet the result differs
  // because the number of items goes into the fingerprint too.
  Fingerprint fp = fingerprint(wrap);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(fp.data()), 16)),
            "58cc2f44d3a27866874701fbad573da9");
}

TEST(Negentropy, InitialMessagesMatchTheReferenceClient) {
  // Few items: one IdList to infinity.
  std::vector<Item> small = {{100, patternId(0, 1)}, {100, patternId(1, 1)}, {200, patternId(2, 1)}};
  sortItems(small);
  // Reads as 61 for the version, 00 00 for a bound at infinity without id prefix, 02 for an
  // IdList, 03 for the count, then the three ids in sorted order.
  EXPECT_EQ(hex(initiate(small, 0)),
            "61000002031f2c394653606d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b226334"
            "04d5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb92d3a4754616e7b8895a2"
            "afbcc9d6e3f0fd0a1724313e4b5865727f8c99a6b3c0");
  // 40 items, three per second: 16 buckets (8 of three items, 8 of two), bounds by
  // timestamp where that separates and by id prefix where it does not.
  std::vector<Item> big;
  // The integer division gives three items the same second: items 0 to 2 get 1000, and item 39 is
  // alone at 1013.
  for (size_t i = 0; i < 40; ++i) big.push_back({1000 + i / 3, patternId(i, 2)});
  sortItems(big);
  // The first bound is 87 6a, which is 7 * 128 + 106 = 1002, one more than timestamp 1001: the
  // first bucket ends where the second 1000 does. The next bound is 02, one more than the step to
  // 1002. Further on, 01 01 f4 means the same second as before and a one-byte id prefix f4.
  EXPECT_EQ(hex(initiate(big, 0)),
            "61876a00016fdcb5dc7932b052d574b8d2a25d810b0200013e3e4d8e544ab87743fec1366ee255fa"
            "0200017137bd3224735dcf5af5f0775b6fca9a020001db76f6907dff0cb00d674ba8eb3fbbc2020001"
            "b6a683918f9443f33d4d1440cef302e5020001e3209541c0ab025e39558c75d6e4e76b02000138cfc8"
            "27fbec5b1fb674bbab447caec6020001a8c0741dc0ad79138da8d7284a03e7e60101f401b1b771e55d"
            "34ef8389a9fcf4cf3e7ab002010901feb99477742650fc6b0eaf565226ab4902000126ff6dbe483cd5"
            "b83f5dac040ae775d301011e01818805762c63facfa48125d98d65417602012c01fba2aa9166f114b5"
            "0df9b465fc7c17d7020001eee353a0d0d8a44355e8849c3b0d25ac01014801fc86dec21efd89c85997"
            "d05823a4d8ff00000101b4b7b8a4735127003055b97541e937");
}

TEST(Negentropy, BoundsAndRanges) {
  Item a{7, idFromHex("abcd" + std::string(60, '0'))};
  Item b{7, idFromHex("abce" + std::string(60, '0'))};
  Item c{9, patternId(0, 0)};
  // Both items have timestamp 7 and their ids first differ in the second byte, cd against ce, so
  // the bound needs the two bytes ab ce.
  Bound ab = minimalBound(a, b);
  EXPECT_EQ(ab.timestamp, 7u);
  EXPECT_EQ(ab.idLength, 2);
  // An upper bound is exclusive: the item before it lies below, and the item after it lies at or
  // above.
  EXPECT_TRUE(compare(ab, a) > 0);
  EXPECT_TRUE(compare(ab, b) <= 0);
  Bound bc = minimalBound(b, c);
  EXPECT_EQ(bc.timestamp, 9u);
  EXPECT_EQ(bc.idLength, 0);

  // A range gives its upper bound, mode, fingerprint and ids, and starts where the range before it
  // ended. The parts its mode doesn't use stay empty.
  Message m;
  m.ranges.push_back({ab, Mode::Skip, {}, {}});
  m.ranges.push_back({bc, Mode::Fingerprint, fingerprint(std::vector<Item>{b}), {}});
  m.ranges.push_back({infinityBound(), Mode::IdList, {}, {c.id}});
  std::string bytes = encodeMessage(m);
  // Timestamps are differences: 1 + 7, then 1 + (9 - 7), then 0 for infinity.
  EXPECT_EQ(hex(bytes.substr(0, 5)), "610802abce");
  auto back = decodeMessage(bytes);
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_EQ(back->ranges.size(), 3u);
  EXPECT_EQ(back->ranges[0].upper.idLength, 2);
  EXPECT_EQ(back->ranges[1].upper.timestamp, 9u);
  EXPECT_EQ(back->ranges[1].fingerprint, m.ranges[1].fingerprint);
  EXPECT_EQ(back->ranges[2].upper.timestamp, kInfinity);
  EXPECT_EQ(back->ranges[2].ids, std::vector<Id>{c.id});
}

TEST(Negentropy, MalformedMessages) {
  struct Case {
    std::string_view name;
    std::string hex;
    std::string error;
  };
  // Rows build on a short valid start: 61 is the version and 05 is timestamp 4. In 610521 the
  // prefix length is hex 21, or 33. The id list row announces five ids and brings one. The row out
  // of order has two bounds at timestamp 4 with prefix aa before a0. The last row has a bound at
  // 5, then a step so large that the sum no longer fits.
  const std::vector<Case> cases = {
      {"empty", "", "empty message"},
      {"other version", "62", "unsupported protocol version"},
      {"bound cut short", "6105", "truncated message"},
      {"varint never ends", "61ffffff", "truncated message"},
      {"varint too long", "61ffffffffffffffffff7f", "varint too long"},
      {"prefix too long", "610521", "id prefix longer than 32 bytes"},
      {"prefix cut short", "610503aabb", "truncated message"},
      {"unknown mode", "61050003", "unknown mode 3"},
      {"fingerprint cut short", "61050001aabbcc", "truncated message"},
      {"id list count past the end", "6105000205" + std::string(64, 'a'), "truncated message"},
      {"range after infinity", "6100000005000000", "range after infinity"},
      {"ranges out of order", "610501aa000101a000", "ranges out of order"},
      {"timestamp past the end of time", "61060000" "81ffffffffffffffff7f0000", "timestamp out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeMessage(unhex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.status().message(), c.error);
  }
}

TEST(Negentropy, AnotherVersionGetsOursAlone) {
  // decodeMessage refuses the version byte 62, but respond treats it as a normal case: it answers
  // with its own version byte and doesn't read the rest.
  auto answer = respond({}, unhex("62aabb"), 0);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(hex(*answer), "61");
}

// Runs both sides to the end; returns the rounds taken.
size_t runToEnd(const std::vector<Item>& client, const std::vector<Item>& relay, size_t frameLimit,
                std::set<Id>& have, std::set<Id>& need) {
  std::string message = initiate(client, frameLimit);
  // The cap turns an exchange that never settles into a failure instead of a hang.
  for (size_t round = 1; round < 1000; ++round) {
    // A frame limit of 0 means no limit.
    EXPECT_LE(message.size(), frameLimit == 0 ? SIZE_MAX : frameLimit);
    auto answer = respond(relay, message, frameLimit);
    EXPECT_TRUE(answer.ok()) << answer.status().message();
    // ASSERT macros can't be used in a function that returns a value, so this return keeps a
    // failed answer from being dereferenced.
    if (!answer.ok()) return round;
    EXPECT_LE(answer->size(), frameLimit == 0 ? SIZE_MAX : frameLimit);
    std::vector<Id> h, n;
    auto next = reconcile(client, *answer, frameLimit, h, n);
    EXPECT_TRUE(next.ok()) << next.status().message();
    if (!next.ok()) return round;
    // h and n hold the finds of one round. An id must turn up in one round only, because callers
    // may act on it at once; the insert fails when an earlier round already gave it.
    for (const Id& id : h) EXPECT_TRUE(have.insert(id).second) << "reported twice";
    for (const Id& id : n) EXPECT_TRUE(need.insert(id).second) << "reported twice";
    // The outer layer of `next` tells success from failure. An empty inner one means that nothing
    // is left to ask.
    if (!next->has_value()) return round;
    message = std::move(**next);
  }
  ADD_FAILURE() << "no end";
  return 0;
}

TEST(Negentropy, ReconciliationFindsExactlyTheDifferences) {
  struct Case {
    std::string_view name;
    size_t shared, onlyClient, onlyRelay;
    size_t frameLimit;
  };
  const std::vector<Case> cases = {
      {"both empty", 0, 0, 0, 0},
      {"client empty", 0, 0, 500, 0},
      {"relay empty", 0, 500, 0, 0},
      {"equal sets", 3000, 0, 0, 0},
      {"few items", 10, 3, 4, 0},
      {"many differences each way", 10000, 300, 250, 0},
      {"within a small frame", 10000, 300, 250, kMinFrameLimit},
      {"client empty within a small frame", 0, 0, 3000, kMinFrameLimit},
      {"relay empty within a small frame", 0, 3000, 0, kMinFrameLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed gives the same items on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    auto randomItem = [&] {
      Item item;
      // A narrow time span, so that many items share a timestamp and bounds need ids.
      item.timestamp = 1700000000 + rng() % 2000;
      for (auto& byte : item.id) byte = static_cast<uint8_t>(rng());
      return item;
    };
    std::vector<Item> client, relay;
    std::set<Id> onlyClient, onlyRelay;
    for (size_t i = 0; i < c.shared; ++i) {
      Item item = randomItem();
      client.push_back(item);
      relay.push_back(item);
    }
    for (size_t i = 0; i < c.onlyClient; ++i) {
      client.push_back(randomItem());
      onlyClient.insert(client.back().id);
    }
    for (size_t i = 0; i < c.onlyRelay; ++i) {
      relay.push_back(randomItem());
      onlyRelay.insert(relay.back().id);
    }
    sortItems(client);
    sortItems(relay);
    std::set<Id> have, need;
    runToEnd(client, relay, c.frameLimit, have, need);
    EXPECT_EQ(have, onlyClient);
    EXPECT_EQ(need, onlyRelay);
  }
}

TEST(Negentropy, ALongIdListIsCutAtTheFrameAndTheRestFingerprinted) {
  std::vector<Item> relay;
  for (size_t i = 0; i < 1000; ++i) relay.push_back({10 + i, patternId(i, 3)});
  sortItems(relay);
  Message asked;
  // An empty IdList up to infinity says that the asking side has nothing at all, so the relay owes
  // it all 1000 ids, more than the frame holds.
  asked.ranges.push_back({infinityBound(), Mode::IdList, {}, {}});
  auto answer = respond(relay, encodeMessage(asked), kMinFrameLimit);
  ASSERT_TRUE(answer.ok());
  EXPECT_LE(answer->size(), kMinFrameLimit);
  auto decoded = decodeMessage(*answer);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->ranges.size(), 2u);
  const Range& ids = decoded->ranges[0];
  const Range& rest = decoded->ranges[1];
  ASSERT_EQ(ids.mode, Mode::IdList);
  ASSERT_GT(ids.ids.size(), 100u);
  size_t sent = ids.ids.size();
  // The bound must fall right behind the last id sent. Further on, it would hide items that were
  // never sent; further back, the fingerprint would cover ids already given.
  EXPECT_EQ(lowerBound(relay, 0, ids.upper), sent);
  EXPECT_EQ(rest.mode, Mode::Fingerprint);
  EXPECT_EQ(rest.upper.timestamp, kInfinity);
  EXPECT_EQ(rest.fingerprint, fingerprint(std::span<const Item>(relay).subspan(sent)));
}

TEST(Negentropy, ACutMessageCarriesTheUnansweredRangesOverAsTheyCame) {
  // Asked for ids up to 500, a settled stretch up to 700, a mismatch from there on: the
  // ids do not all fit, so the rest of the first range goes back as a Fingerprint, the
  // settled stretch stays a Skip (asked about again, its differences would be reported
  // twice) and the last range is a Fingerprint again.
  std::vector<Item> relay;
  for (size_t i = 0; i < 1000; ++i) relay.push_back({10 + i, patternId(i, 4)});
  sortItems(relay);
  // Item i has timestamp 10 + i and the bounds are exclusive, so at500 covers items 0 to 499 and
  // at700 ends the stretch of items 500 to 699.
  const Bound at500{10 + 500, {}, 0}, at700{10 + 700, {}, 0};
  Message asked;
  asked.ranges.push_back({at500, Mode::IdList, {}, {}});
  asked.ranges.push_back({at700, Mode::Skip, {}, {}});
  asked.ranges.push_back({infinityBound(), Mode::Fingerprint, {}, {}});
  auto answer = respond(relay, encodeMessage(asked), kMinFrameLimit);
  ASSERT_TRUE(answer.ok());
  EXPECT_LE(answer->size(), kMinFrameLimit);
  auto decoded = decodeMessage(*answer);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->ranges.size(), 4u);
  const auto& r = decoded->ranges;
  std::span<const Item> items(relay);
  ASSERT_EQ(r[0].mode, Mode::IdList);
  size_t sent = r[0].ids.size();
  ASSERT_GT(sent, 0u);
  // Makes sure the first range really was cut; had all 500 ids fitted, there would be no remainder
  // to check below.
  ASSERT_LT(sent, 500u);
  EXPECT_EQ(r[1].mode, Mode::Fingerprint);
  EXPECT_EQ(r[1].upper.timestamp, at500.timestamp);
  // Covers exactly the items of the first range that were not sent, from `sent` to 499.
  EXPECT_EQ(r[1].fingerprint, fingerprint(items.subspan(sent, 500 - sent)));
  EXPECT_EQ(r[2].mode, Mode::Skip);
  EXPECT_EQ(r[2].upper.timestamp, at700.timestamp);
  EXPECT_EQ(r[3].mode, Mode::Fingerprint);
  EXPECT_EQ(r[3].upper.timestamp, kInfinity);
  EXPECT_EQ(r[3].fingerprint, fingerprint(items.subspan(700)));
}

TEST(Negentropy, AMessageTooFragmentedToCarryOverEndsWithOneFingerprint) {
  // Hundreds of one-item ranges between Skips: carried over range by range they would
  // not fit the frame, so the answer gives what fits and fingerprints all the rest.
  std::vector<Item> relay;
  for (size_t i = 0; i < 1000; ++i) relay.push_back({10 + i, patternId(i, 5)});
  sortItems(relay);
  Message asked;
  for (uint64_t i = 0; i < 400; ++i) {
    // For i = 0 the bound 11 takes in just item 0, at timestamp 10, and the Skip up to 12 passes
    // over item 1. The 400 pairs thus ask about the even items below 800.
    asked.ranges.push_back({Bound{10 + 2 * i + 1, {}, 0}, Mode::IdList, {}, {}});
    asked.ranges.push_back({Bound{10 + 2 * i + 2, {}, 0}, Mode::Skip, {}, {}});
  }
  auto answer = respond(relay, encodeMessage(asked), kMinFrameLimit);
  ASSERT_TRUE(answer.ok());
  EXPECT_LE(answer->size(), kMinFrameLimit);
  auto decoded = decodeMessage(*answer);
  ASSERT_TRUE(decoded.ok());
  const auto& r = decoded->ranges;
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0].mode, Mode::IdList);
  EXPECT_EQ(r[0].ids, std::vector<Id>{relay[0].id});
  EXPECT_EQ(r.back().mode, Mode::Fingerprint);
  EXPECT_EQ(r.back().upper.timestamp, kInfinity);
  // The range before the last one ends where the answers stop, so its bound gives the index of the
  // first item left to the closing fingerprint. That fingerprint runs to the very end, past the
  // ranges that were asked about.
  size_t answered = lowerBound(relay, 0, r[r.size() - 2].upper);
  EXPECT_GT(answered, 10u);
  EXPECT_EQ(r.back().fingerprint, fingerprint(std::span<const Item>(relay).subspan(answered)));
}

}  // namespace
}  // namespace tiervale::nostr::negentropy
