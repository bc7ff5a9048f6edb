// Saving and deleting events, seen on disk.
#include <gtest/gtest.h>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::bytes;
using testing::dumpDatabase;
using testing::Entries;
using testing::makeEvent;

const util::Context kBg = util::Context::background();

// Every index database, in the layout's order.
const std::vector<std::pair<std::string_view, MDB_dbi lmdb::Layout::*>> kIndexes = {
    {"created_at", &lmdb::Layout::indexCreatedAt}, {"id", &lmdb::Layout::indexId},
    {"kind", &lmdb::Layout::indexKind},            {"pubkey", &lmdb::Layout::indexPubkey},
    {"pubkeyKind", &lmdb::Layout::indexPubkeyKind}, {"tag", &lmdb::Layout::indexTag},
    {"tag32", &lmdb::Layout::indexTag32},          {"tagaddr", &lmdb::Layout::indexTagAddr},
};

// A test that looks at the disk calls contents(), which closes the store. Any save or query
// through db_ has to come before it, and a test that goes on afterwards opens a second backend on
// path().
class Save : public testing::StoreTest {
 protected:
  std::string path() const { return db_.Path; }
  // Every entry of the raw and index databases (closes the store).
  std::map<std::string_view, Entries> contents() {
    db_.Close();
    std::map<std::string_view, Entries> out;
    out["raw"] = dumpDatabase(path(), &lmdb::Layout::rawNotehold);
    for (const auto& [name, db] : kIndexes) out[name] = dumpDatabase(path(), db);
    return out;
  }
  // Counts index entries only. Each event has five (created_at, id, kind, pubkey, pubkeyKind) plus
  // one for each distinct tag key, so an event with kTags gives 8.
  static size_t entryCount(const std::map<std::string_view, Entries>& c) {
    size_t n = 0;
    for (const auto& [name, entries] : c) n += name == "raw" ? 0 : entries.size();
    return n;
  }
};

// One tag for each of the three tag indexes: a plain value goes to tag, a 64-digit hex value to
// tag32 and an address to tagaddr. With these an event has exactly one entry in every index.
const nostr::Tags kTags = {{"t", "news"}, {"e", std::string(64, 'a')},
                           {"a", "30023:" + std::string(64, 'b') + ":x"}};

TEST_F(Save, FirstEventGetsSerialOneEverywhere) {
  save(makeEvent(1, 1700000000, 1, kTags));
  auto c = contents();
  ASSERT_EQ(c["raw"].size(), 1u);
  // Serials are 4-byte big-endian keys. The index entries carry the same 4 bytes as their value,
  // which leads from an index key to the record.
  EXPECT_EQ(c["raw"][0].first, bytes({0, 0, 0, 1}));
  for (const auto& [name, db] : kIndexes) {
    SCOPED_TRACE(name);
    ASSERT_EQ(c[name].size(), 1u);
    EXPECT_EQ(c[name][0].second, bytes({0, 0, 0, 1}));
  }
}

TEST_F(Save, DuplicatesAreRefusedAndStoredOnce) {
  nostr::Event e = makeEvent(1, 100, 1, kTags);
  save(e);
  EXPECT_TRUE(db_.SaveEvent(kBg, e).is(ErrDupEvent));
  nostr::Event sameStart = makeEvent(2, 200);
  // Duplicates are found by the first 16 digits of the id, so an event whose id differs only after
  // them is refused as well.
  sameStart.id = e.id.substr(0, 16) + std::string(48, 'f');
  Status s = db_.SaveEvent(kBg, sameStart);
  EXPECT_TRUE(s.is(ErrDupEvent));
  EXPECT_EQ(s.message(), "duplicate: event already exists");
  auto c = contents();
  EXPECT_EQ(c["raw"].size(), 1u);
  EXPECT_EQ(entryCount(c), 8u);
}

TEST_F(Save, RefusedEventsStoreNothingAndTakeNoSerial) {
  save(makeEvent(1, 100));
  struct Case {
    std::string_view name;
    std::function<void(nostr::Event&)> change;
    std::string error;
  };
  // Values out of range for created_at and kind get one message of the store's own. The content
  // and tag limits come through in the words of the record encoder.
  const Case cases[] = {
      {"created_at too big", [](auto& e) { e.created_at = 4294967296; },
       "event with values out of expected boundaries"},
      {"kind too big", [](auto& e) { e.kind = 65536; }, "event with values out of expected boundaries"},
      {"negative created_at", [](auto& e) { e.created_at = -1; },
       "event with values out of expected boundaries"},
      {"negative kind", [](auto& e) { e.kind = -1; }, "event with values out of expected boundaries"},
      {"content too large", [](auto& e) { e.content.assign(65536, 'c'); },
       "content is too large: 65536, max is 65535"},
      {"tags too large", [](auto& e) { e.tags.assign(911, {"p", std::string(64, 'a')}); },
       "tags are too large to encode: 65594 bytes, max is 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Event e = makeEvent(2, 200);
    c.change(e);
    EXPECT_EQ(db_.SaveEvent(kBg, e).message(), c.error);
  }
  save(makeEvent(3, 300));
  auto c = contents();
  ASSERT_EQ(c["raw"].size(), 2u);
  // The next accepted event gets serial 2, so none of the refused ones used one up. Neither event
  // has tags, which makes 2 * 5 index entries.
  EXPECT_EQ(c["raw"][1].first, bytes({0, 0, 0, 2}));
  EXPECT_EQ(entryCount(c), 10u);
}

TEST_F(Save, DeleteRemovesEverythingAndResavingGetsANewSerial) {
  nostr::Event e = makeEvent(1, 100, 30023, kTags);
  save(e);
  ASSERT_OK(db_.DeleteEvent(kBg, makeEvent(9, 100)));  // not stored: nothing happens
  ASSERT_OK(db_.DeleteEvent(kBg, e));
  EXPECT_TRUE(query({}).empty());
  save(e);
  auto c = contents();
  ASSERT_EQ(c["raw"].size(), 1u);
  // The store was empty before the second save, yet serial 1 is not handed out again: the counter
  // does not go back when an event is deleted.
  EXPECT_EQ(c["raw"][0].first, bytes({0, 0, 0, 2}));
  EXPECT_EQ(entryCount(c), 8u);
}

// Distinct tag values can give one key (tag32 and tagaddr keep 8 bytes of a key, and the
// address kind's high byte only); the event holds that entry once and must still delete.
TEST_F(Save, DeleteOfTagValuesSharingAKey) {
  const std::string k = std::string(64, 'b');
  // 30023 is 0x7547 and 30024 is 0x7548, so with the same author and "x" both addresses give one
  // key. Removing that key once for each tag would find nothing the second time.
  const std::vector<std::pair<std::string_view, nostr::Tags>> cases = {
      {"hex in either case", {{"e", std::string(64, 'a')}, {"p", std::string(64, 'A')}}},
      {"same first 16 digits",
       {{"e", std::string(64, 'a')}, {"e", std::string(16, 'a') + std::string(48, 'c')}}},
      {"kinds sharing the high byte", {{"a", "30023:" + k + ":x"}, {"a", "30024:" + k + ":x"}}},
  };
  uint64_t n = 0;
  for (const auto& [name, tags] : cases) {
    SCOPED_TRACE(name);
    nostr::Event e = makeEvent(++n, 100, 1, tags);
    save(e);
    ASSERT_OK(db_.DeleteEvent(kBg, e));
    EXPECT_TRUE(query({}).empty());
  }
  auto c = contents();
  EXPECT_TRUE(c["raw"].empty());
  EXPECT_EQ(entryCount(c), 0u);
}

// Delete finds the stored event by its id but works out the index keys from the event it is given.
// If these do not match what was stored, removing an entry fails, and the entries already removed
// must come back with the transaction.
TEST_F(Save, DeleteWithOtherEntriesFailsWhole) {
  nostr::Event e = makeEvent(1, 100, 1, kTags);
  save(e);
  auto before = contents();
  LMDBBackend db;
  db.Path = path();
  ASSERT_OK(db.Init());
  struct Case {
    std::string_view name;
    std::function<void(nostr::Event&)> change;
  };
  const Case cases[] = {
      {"other tags", [](auto& e) { e.tags.back() = {"t", "other"}; }},
      {"other kind", [](auto& e) { e.kind = 2; }},
      {"other created_at", [](auto& e) { e.created_at = 101; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy keeps the id of e. With an id that is not stored, the delete would succeed without
    // doing anything.
    nostr::Event other = e;
    c.change(other);
    EXPECT_EQ(db.DeleteEvent(kBg, other).message(),
              "mdb_del: MDB_NOTFOUND: No matching key/data pair found");
  }
  db.Close();
  std::map<std::string_view, Entries> after;
  after["raw"] = dumpDatabase(path(), &lmdb::Layout::rawNotehold);
  for (const auto& [name, dbi] : kIndexes) after[name] = dumpDatabase(path(), dbi);
  // Compares the keys and values of every database, not just their sizes, so a partly applied
  // delete would show.
  EXPECT_EQ(after, before);
}

// Plants a record under serial 4294967294 before the store is first opened, which is why this test
// does without the fixture. On opening, the counter goes on from the highest stored serial: the
// first save gets 4294967295, the last that fits in 4 bytes, and the second must fail and not
// start again from 0.
TEST(SaveSerials, CounterRefusesToWrap) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/db";
  ASSERT_OK(testing::writeRaw(path, [](MDB_txn* txn, const lmdb::Layout& l) -> Status {
    // Named strings, because an MDB_val only points to its bytes and they have to live until
    // mdb_put has copied them.
    const std::string serial = bytes({0xFF, 0xFF, 0xFF, 0xFE}), record = "placeholder";
    MDB_val k = lmdb::toVal(serial), v = lmdb::toVal(record);
    if (int rc = mdb_put(txn, l.rawNotehold, &k, &v, 0)) return lmdb::lmdbError("mdb_put", rc);
    return {};
  }));
  LMDBBackend db;
  db.Path = path;
  ASSERT_OK(db.Init());
  ASSERT_OK(db.SaveEvent(kBg, makeEvent(1, 1)));
  EXPECT_EQ(db.SaveEvent(kBg, makeEvent(2, 2)).message(),
            "out of serials: serial 4294967295 has been handed out");
  db.Close();
  auto raw = dumpDatabase(path, &lmdb::Layout::rawNotehold);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].second, "placeholder");  // never overwritten
  EXPECT_EQ(raw[1].first, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace tiervale::notehold
