/*
 * Checks the binary form of an event, which Marshal writes and Unmarshal reads back. The tests
 * start from one event, workedExample, and compare its bytes at fixed offsets or change a field
 * and encode again. The limit cases expect an equal event back from what was accepted and an exact
 * message for what was refused. Damaged records are made by cutting or editing a good one, so
 * their offsets hold only while workedExample keeps its 150-byte encoding.
 */
#include "notehold/binary/record.h"

#include <gtest/gtest.h>

#include "notehold/test_support.h"

namespace tiervale::notehold::binary {
namespace {

using testing::bytes;

// The id, key and signature digits differ so that each field decodes to its own repeated byte
// (0x00, 0x11, 0x22) and a swap of two fields would show. The second tag has no items, which puts
// an item count of 0 at the end of the record.
nostr::Event workedExample() {
  nostr::Event e;
  e.id = std::string(64, '0');
  e.pubkey = std::string(64, '1');
  e.sig = std::string(128, '2');
  e.created_at = 1700000000;
  e.kind = 1;
  e.content = "hi";
  e.tags = {{"t", "x"}, {}};
  return e;
}

TEST(Record, WorkedExampleByteForByte) {
  auto record = Marshal(workedExample());
  ASSERT_OK(record.status());
  ASSERT_EQ(record->size(), 150u);
  EXPECT_EQ(record->substr(0, 32), std::string(32, '\0'));
  EXPECT_EQ(record->substr(32, 32), std::string(32, '\x11'));
  EXPECT_EQ(record->substr(64, 64), std::string(64, '\x22'));
  // Numbers are big-endian. created_at takes 4 bytes (1700000000 is 0x6553F100), kind 2, then the
  // content length 2 and "hi". The tag section starts at offset 138 with a 2-byte tag count. Each
  // tag has a 1-byte item count, and each item a 2-byte length, its bytes and a 0 filler.
  EXPECT_EQ(record->substr(128), bytes({0x65, 0x53, 0xF1, 0x00, 0x00, 0x01, 0x00, 0x02, 0x68, 0x69,
                                        0x00, 0x02, 0x02, 0x00, 0x01, 0x74, 0x00, 0x00, 0x01, 0x78,
                                        0x00, 0x00}));
  nostr::Event back;
  ASSERT_OK(Unmarshal(*record, back));
  EXPECT_EQ(back, workedExample());
}

TEST(Record, SmallShapes) {
  nostr::Event bare = workedExample();
  bare.content.clear();
  bare.tags.clear();
  auto r = Marshal(bare);
  ASSERT_OK(r.status());
  // 128 bytes of id, key and signature, 8 of created_at, kind and content length, and a tag count
  // of 0, which is written even without tags.
  ASSERT_EQ(r->size(), 138u);
  EXPECT_EQ(r->substr(136), bytes({0, 0}));

  nostr::Event emptyItem = bare;
  emptyItem.tags = {{""}};
  r = Marshal(emptyItem);
  ASSERT_OK(r.status());
  // One tag, one item, length 0, filler: an empty item still costs 3 bytes, and differs from a tag
  // without items.
  EXPECT_EQ(r->substr(136), bytes({0, 1, 1, 0, 0, 0}));

  nostr::Event upper = bare;
  upper.id = "ABCDEF" + std::string(58, '0');
  r = Marshal(upper);
  ASSERT_OK(r.status());
  nostr::Event back;
  ASSERT_OK(Unmarshal(*r, back));
  EXPECT_EQ(back.id, "abcdef" + std::string(58, '0'));
}

TEST(Record, Limits) {
  struct Case {
    std::string_view name;
    std::function<void(nostr::Event&)> change;
    std::string error;  // empty: accepted
  };
  // The item and section limits are separate checks, and the item check reports first: a
  // 65536-byte item would overflow the section too, yet the message names the item.
  const Case cases[] = {
      {"created_at max", [](auto& e) { e.created_at = 4294967295; }, ""},
      {"created_at over", [](auto& e) { e.created_at = 4294967296; },
       "created_at is too big: 4294967296, max is 4294967295"},
      {"created_at negative", [](auto& e) { e.created_at = -1; }, "created_at is negative: -1"},
      {"kind max", [](auto& e) { e.kind = 65535; }, ""},
      {"kind over", [](auto& e) { e.kind = 65536; }, "kind is too big: 65536, max is 65535"},
      {"kind negative", [](auto& e) { e.kind = -3; }, "kind is negative: -3"},
      {"content max", [](auto& e) { e.content.assign(65535, 'c'); }, ""},
      {"content over", [](auto& e) { e.content.assign(65536, 'c'); },
       "content is too large: 65536, max is 65535"},
      {"too many tags", [](auto& e) { e.tags.assign(65536, {}); },
       "can't encode too many tags: 65536, max is 65535"},
      {"255 items", [](auto& e) { e.tags = {nostr::Tag(255, "i")}; }, ""},
      {"256 items", [](auto& e) { e.tags = {nostr::Tag(256, "i")}; },
       "can't encode a tag with so many items: 256, max is 255"},
      // An item may be 65535 bytes long, but no tag section has room for it.
      {"item max", [](auto& e) { e.tags = {{std::string(65535, 'v')}}; },
       "tags are too large to encode: 65541 bytes, max is 65536"},
      {"item over", [](auto& e) { e.tags = {{"t", std::string(65536, 'v')}}; },
       "tag item is too large: 65536, max is 65535"},
      {"first failing check decides",
       [](auto& e) {
         e.kind = 70000;
         e.content.assign(70000, 'c');
       },
       "kind is too big: 70000, max is 65535"},
      // 2 + 911 * 72 bytes: a contact list the working space cannot hold.
      {"tag section over",
       [](auto& e) { e.tags.assign(911, {"p", std::string(64, 'a')}); },
       "tags are too large to encode: 65594 bytes, max is 65536"},
      // 2 + 1 + (65528 + 3) + (0 + 3) = 65537 and 65536.
      {"tag section one over", [](auto& e) { e.tags = {{std::string(65528, 'v'), ""}}; },
       "tags are too large to encode: 65537 bytes, max is 65536"},
      {"tag section exactly full", [](auto& e) { e.tags = {{std::string(65527, 'v'), ""}}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Event e = workedExample();
    c.change(e);
    auto r = Marshal(e);
    if (c.error.empty()) {
      ASSERT_OK(r.status());
      nostr::Event back;
      ASSERT_OK(Unmarshal(*r, back));
      EXPECT_EQ(back, e);
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

TEST(Record, TruncatedRecordsFailToDecode) {
  auto full = Marshal(workedExample());
  ASSERT_OK(full.status());
  // The cuts fall inside different parts: 137 splits the content, 138 and 139 lose all or half of
  // the tag count, 140 ends before the first item count, 142 splits a length, and 144 and 148 end
  // just before a filler.
  for (size_t cut : {size_t{0}, size_t{100}, size_t{137}, size_t{137 + 1}, size_t{139},
                     size_t{140}, size_t{142}, size_t{144}, size_t{146}, size_t{148}}) {
    SCOPED_TRACE(cut);
    nostr::Event e;
    Status s = Unmarshal(std::string_view(*full).substr(0, cut), e);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.message().starts_with("failed to decode binary: ")) << s.message();
  }
}

// A record decodes only when it is exactly what Marshal writes for the event it gives,
// so a record read back is the record written.
TEST(Record, RecordsMarshalCannotWriteFailToDecode) {
  auto full = Marshal(workedExample());
  ASSERT_OK(full.status());
  std::string nonZeroFiller = *full;
  nonZeroFiller[144] = 'x';  // after the "t" of the first tag
  // Two one-item tags of 40000 bytes: a tag section of 80010 bytes.
  std::string oversized = full->substr(0, 138) + bytes({0x00, 0x02});
  // 0x9c40 is 40000, so each item is within its own limit and only the section as a whole, 2 + 2 *
  // (1 + 2 + 40000 + 1) bytes, is too large.
  for (int i = 0; i < 2; i++) oversized += bytes({0x01, 0x9c, 0x40}) + std::string(40000, 'a') + '\0';
  struct Case {
    std::string_view name;
    std::string record;
  } cases[] = {
      {"last filler missing", full->substr(0, 149)},
      {"trailing bytes", *full + "trailing junk"},
      {"filler not 0", nonZeroFiller},
      {"tag section over the limit", oversized},
      {"more tags announced than bytes left", full->substr(0, 138) + bytes({0xff, 0xff, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Event e;
    Status s = Unmarshal(c.record, e);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.message().starts_with("failed to decode binary: ")) << s.message();
  }
}

}  // namespace
}  // namespace tiervale::notehold::binary
