/*
 * Pins the exact bytes of the index keys made from an event, and the parsing of address values
 * that some of those keys depend on. No database is opened: the functions get a layout of made-up
 * handles, and each key they return names the handle it is meant for. The expected keys are
 * written in hex and follow the order of the function's output, so a change of order fails as well
 * as a change of bytes. Such a change would leave the entries of existing stores out of reach of
 * new lookups.
 */
#include "notehold/lmdb/helpers.h"

#include <gtest/gtest.h>

#include "notehold/store.h"
#include "notehold/test_support.h"
#include "util/hex.h"

namespace tiervale::notehold::lmdb {
namespace {

// Distinct handles, so that keys show which database they go to.
Layout fakeLayout() {
  // Members of Layout beyond these ten keep their default value.
  return Layout{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
}

// 64 hex digits, the form of an id or public key, which is indexed by its first 8 bytes.
const std::string kV = [] {
  std::string v;
  for (int i = 0; i < 32; i++) v += "ab";
  return v;
}();
const std::string kAddr = "30023:" + std::string(64, '1') + ":post";

// Two values recur in the expected keys: created_at 1700000000 is 6553f100 in hex, and kind 30023
// is 7547.
nostr::Event exampleEvent(nostr::Tags tags) {
  nostr::Event e;
  e.id = std::string(64, '0');
  e.pubkey = std::string(64, '1');
  e.created_at = 1700000000;
  e.kind = 30023;
  e.tags = std::move(tags);
  return e;
}

TEST(IndexKeys, WorkedExample) {
  const Layout l = fakeLayout();
  auto keys = getIndexKeysForEvent(
      l, exampleEvent({{"d", "post"}, {"e", kV}, {"t", "news"}, {"p", kV}, {"a", kAddr}, {"title", "x"}}));
  // Apart from the id key, each key ends in the four bytes of created_at. Tags follow in their own
  // order between the fixed keys: "post" is 706f7374, kV is cut to 8 bytes, and "news" is
  // 6e657773. The "p" tag repeats the value of "e" and adds no key, and "title" adds none because
  // its name is longer than one letter. The address key is 00, the high byte 75 of the kind, 8
  // bytes of the public key, then the identifier.
  const std::vector<std::pair<MDB_dbi, std::string>> want = {
      {l.indexId, "0000000000000000"},
      {l.indexPubkey, "11111111111111116553f100"},
      {l.indexKind, "75476553f100"},
      {l.indexPubkeyKind, "111111111111111175476553f100"},
      {l.indexTag, "706f73746553f100"},
      {l.indexTag32, "abababababababab6553f100"},
      {l.indexTag, "6e6577736553f100"},
      {l.indexTagAddr, "00751111111111111111706f73746553f100"},
      {l.indexCreatedAt, "6553f100"},
  };
  ASSERT_EQ(keys.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i].dbi, want[i].first);
    EXPECT_EQ(util::hexEncode(keys[i].key), want[i].second);
  }
}

TEST(IndexKeys, WhichTagsAreIndexed) {
  const Layout l = fakeLayout();
  struct Case {
    std::string_view name;
    nostr::Tags tags;
    std::vector<std::pair<MDB_dbi, std::string>> tagKeys;  // hex, between pubkeyKind and created_at
  };
  const std::string ts = "6553f100";
  const std::string k64 = std::string(64, 'c');
  // The cases mark the edges of three forms. Text is indexed from 1 to 100 bytes. A value that
  // decodes to exactly 32 bytes uses the short hex key, and a lone last digit is ignored, so 64
  // digits and "z" still count while 63 or 66 digits are text. A value that fails to parse as an
  // address falls back to text. A value already met under an earlier tag gets no key, even when
  // that tag's long name kept it out of the index.
  const std::vector<Case> cases = {
      {"no tags", {}, {}},
      {"value of 100 bytes", {{"t", std::string(100, 'a')}}, {{l.indexTag, util::hexEncode(std::string(100, 'a')) + ts}}},
      {"value of 101 bytes", {{"t", std::string(101, 'a')}}, {}},
      {"empty value", {{"t", ""}}, {}},
      {"one item", {{"e"}}, {}},
      {"two-byte letter", {{"\xc3\xa9", "v"}}, {}},
      {"long key", {{"title", "v"}}, {}},
      {"same value under e and p", {{"e", "v"}, {"p", "v"}}, {{l.indexTag, "76" + ts}}},
      {"value first under a long key", {{"title", "v"}, {"t", "v"}}, {}},
      {"64 hex digits", {{"e", k64}}, {{l.indexTag32, "cccccccccccccccc" + ts}}},
      {"64 uppercase hex digits", {{"e", std::string(64, 'C')}}, {{l.indexTag32, "cccccccccccccccc" + ts}}},
      {"63 hex digits", {{"e", k64.substr(1)}}, {{l.indexTag, util::hexEncode(k64.substr(1)) + ts}}},
      {"66 hex digits", {{"e", k64 + "cc"}}, {{l.indexTag, util::hexEncode(k64 + "cc") + ts}}},
      {"64 digits and z", {{"e", k64 + "z"}}, {{l.indexTag32, "cccccccccccccccc" + ts}}},
      {"address, empty identifier", {{"a", "30023:" + k64 + ":"}}, {{l.indexTagAddr, "0075cccccccccccccccc" + ts}}},
      {"address with a colon in the identifier", {{"a", "30023:" + k64 + ":x:y"}},
       {{l.indexTag, util::hexEncode("30023:" + k64 + ":x:y") + ts}}},
      {"address with kind 70000", {{"a", "70000:" + k64 + ":x"}},
       {{l.indexTag, util::hexEncode("70000:" + k64 + ":x") + ts}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = getIndexKeysForEvent(l, exampleEvent(c.tags));
    // Five keys are there whatever the tags: id, public key, kind, public key with kind, and
    // created_at. Tag keys therefore start at position 4.
    ASSERT_EQ(keys.size(), 5 + c.tagKeys.size());
    EXPECT_EQ(keys[3].dbi, l.indexPubkeyKind);
    EXPECT_EQ(keys.back().dbi, l.indexCreatedAt);
    for (size_t i = 0; i < c.tagKeys.size(); i++) {
      EXPECT_EQ(keys[4 + i].dbi, c.tagKeys[i].first);
      EXPECT_EQ(util::hexEncode(keys[4 + i].key), c.tagKeys[i].second);
    }
  }
}

// 30023 is 7547 in hex and 30024 is 7548, and only the 75 enters the key. A matching key thus does
// not prove the kind, and the event itself has to be compared. The offset 11 is 2 + 8 + 1 bytes,
// where the four bytes of the time begin.
TEST(IndexKeys, AddressKindsSharingTheHighByteShareKeys) {
  const Layout l = fakeLayout();
  const std::string k = std::string(64, '1');
  auto a = getTagIndexPrefix(l, "30023:" + k + ":x");
  auto b = getTagIndexPrefix(l, "30024:" + k + ":x");
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.offset, 11u);
  EXPECT_EQ(a.key.size(), 15u);
}

TEST(IndexKeys, CreatedAtZero) {
  nostr::Event e = exampleEvent({});
  e.created_at = 0;
  for (const IndexKey& k : getIndexKeysForEvent(fakeLayout(), e)) {
    // The id key carries no time, so there is nothing to check at its end.
    if (k.dbi == fakeLayout().indexId) continue;
    EXPECT_EQ(k.key.substr(k.key.size() - 4), std::string(4, '\0'));
  }
}

TEST(AddrTagElements, Table) {
  const std::string k = std::string(64, 'a');
  struct Case {
    std::string value;
    bool address;
    uint16_t kind;
    std::string identifier;
  };
  // The kind must be plain decimal digits that fit 16 bits: leading zeros pass, while a sign, a
  // letter, an empty kind or 65536 does not. The public key must decode to 32 bytes, and the
  // identifier may be empty but may not hold a colon.
  const Case cases[] = {
      {"30023:" + k + ":abc", true, 30023, "abc"},
      {"30023:" + k + ":", true, 30023, ""},
      {"0030023:" + k + ":x", true, 30023, "x"},
      {"65535:" + k + ":x", true, 65535, "x"},
      {"30023:" + k + "z:x", true, 30023, "x"},
      {"30023:" + k + "a:x", true, 30023, "x"},  // a lone last digit is not read
      {"70000:" + k + ":x", false, 0, ""},
      {"65536:" + k + ":x", false, 0, ""},
      {"30023:" + k + ":x:y", false, 0, ""},
      {"30023:" + k.substr(2) + ":x", false, 0, ""},
      {"30023:" + k + "aa:x", false, 0, ""},  // 33 bytes
      {":" + k + ":x", false, 0, ""},
      {"+1:" + k + ":x", false, 0, ""},
      {"-1:" + k + ":x", false, 0, ""},
      {"1a:" + k + ":x", false, 0, ""},
      {"30023:" + k, false, 0, ""},
      {"plain", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    AddrTagElements a = GetAddrTagElements(c.value);
    // Callers tell an address by the 32-byte public key; in a refused value the kind is 0 and the
    // identifier empty.
    EXPECT_EQ(a.pubkey.size() == 32, c.address);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.identifier, c.identifier);
    if (c.address) {
      EXPECT_EQ(a.pubkey, std::string(32, '\xaa'));
    }
  }
}

}  // namespace
}  // namespace tiervale::notehold::lmdb
