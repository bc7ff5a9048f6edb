// What a save decides in its own transaction: one version per replaceable or addressable
// slot, and deletion requests that remove their author's events and keep them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>

#include "notehold/lmdb/write_request.h"
#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::hexId;
using testing::makeEvent;

const util::Context kBg = util::Context::background();
const std::string kAlice(64, 'a');
// Shares its first 16 hex digits, and so its index keys, with kAlice.
const std::string kAliceTwin = std::string(16, 'a') + std::string(48, 'b');
const std::string kBob(64, 'c');

class SaveRules : public testing::StoreTest {
 protected:
  // The limit is set well above what a test here stores. Sorting by id drops the query's
  // newest-first order, so the expected list has to be sorted too.
  std::vector<std::string> storedIds() {
    nostr::Filter all;
    all.limit = 1000;
    std::vector<std::string> out = testing::ids(query(all));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Saves without the rules, as a store written before them may hold.
  void saveUnruled(const std::vector<nostr::Event>& events) {
    // writeRaw opens its own environment on the same path, so the store has to be closed first. It
    // stays closed afterwards: a test that calls this goes on with a new LMDBBackend on db_.Path.
    db_.Close();
    ASSERT_OK(testing::writeRaw(db_.Path, [&](MDB_txn* txn, const lmdb::Layout& layout) -> Status {
      // Serials are handed out by hand from 1, because the store's own counter is bypassed
      // together with its rules.
      auto last = uint32_t{0};
      for (const nostr::Event& e : events) {
        lmdb::WriteRequest r = lmdb::prepareSave(layout, e, {});
        if (Status s = lmdb::writeSave(txn, layout, r, {++last, {}}); !s.ok()) return s;
      }
      return {};
    }));
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The number n sets the id and so decides ties in created_at: version(6, ...) has a lower id than
// version(7, ...). Kind has no default because it decides whether there is a slot at all.
nostr::Event version(uint64_t n, int64_t createdAt, int64_t kind, nostr::Tags tags = {},
                     const std::string& pubkey = kAlice) {
  return makeEvent(n, createdAt, kind, std::move(tags), pubkey);
}

TEST_F(SaveRules, OneVersionPerSlot) {
  struct Case {
    std::string_view name;
    nostr::Event stored, incoming;
    bool incomingWins;  // else refused with ErrReplaced
    bool bothStay;      // different slots
  };
  const nostr::Tags dx = {{"d", "x"}};
  // Where both events stay, the stored one is mostly the newer, so a slot wrongly shared would
  // show as a refusal.
  const Case cases[] = {
      {"older stored version goes", version(5, 100, 0), version(6, 200, 0), true, false},
      {"newer stored version stays", version(5, 300, 0), version(6, 200, 0), false, false},
      {"tie: the lower id wins, arriving second", version(7, 100, 10002), version(6, 100, 10002), true, false},
      {"tie: the lower id wins, arriving first", version(5, 100, 10002), version(6, 100, 10002), false, false},
      {"addressable, same d", version(5, 100, 30023, dx), version(6, 200, 30023, dx), true, false},
      {"addressable, newer stored", version(5, 300, 30023, dx), version(6, 200, 30023, dx), false, false},
      {"addressable, empty d is a slot", version(5, 100, 30001, {{"d", ""}}), version(6, 200, 30001, {{"d", ""}}), true, false},
      {"addressable, other d", version(5, 300, 30023, dx), version(6, 200, 30023, {{"d", "y"}}), true, true},
      {"addressable, the first d decides", version(5, 300, 30023, dx), version(6, 200, 30023, {{"d", "y"}, {"d", "x"}}), true, true},
      {"addressable without d: no slot", version(5, 300, 30023), version(6, 200, 30023), true, true},
      {"addressable, d of one item: no slot", version(5, 300, 30023, {{"d"}}), version(6, 200, 30023, {{"d"}}), true, true},
      {"other kind", version(5, 300, 0), version(6, 200, 3), true, true},
      {"other author with the same key prefix", version(5, 300, 0), version(6, 200, 0, {}, kAliceTwin), true, true},
      {"regular kinds have no slot", version(5, 300, 1), version(6, 200, 1), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, since the cases use the same few ids and would otherwise meet
    // as duplicates or as versions of one another.
    testing::TempDir dir;
    LMDBBackend db;
    db.Path = dir.path() + "/db";
    ASSERT_OK(db.Init());
    ASSERT_OK(db.SaveEvent(kBg, c.stored));
    Status s = db.SaveEvent(kBg, c.incoming);
    if (c.incomingWins) ASSERT_OK(s);
    else EXPECT_TRUE(s.is(ErrReplaced)) << s.message();
    std::vector<std::string> want;
    // Both lines apply when the slots differ. In a shared slot exactly one applies: for the tie of
    // ids 7 and 6 the incoming event wins, so only 6 is wanted.
    if (c.bothStay || !c.incomingWins) want.push_back(c.stored.id);
    if (c.bothStay || c.incomingWins) want.push_back(c.incoming.id);
    auto stream = db.QueryEvents(kBg, nostr::Filter{});
    ASSERT_OK(stream.status());
    EXPECT_EQ(sorted(testing::ids(testing::drain(**stream))), sorted(want));
    // The counter counts stored versions that were removed. A refused save removes nothing and
    // leaves it at 0.
    EXPECT_EQ(db.writerStats().replaced, c.incomingWins && !c.bothStay ? 1u : 0u);
  }
}

// Versions submitted together, in any order, share a batch: exactly the newest stays,
// with its index entries only.
TEST_F(SaveRules, VersionsInOneBatchLeaveTheNewest) {
  const std::vector<nostr::Event> versions = {version(3, 103, 0), version(1, 101, 0), version(4, 104, 0),
                                              version(2, 102, 0)};
  // The callbacks write to results and done by reference, so this function may not return before
  // all of them have run. Each callback fills only its own element, and the latch makes those
  // writes visible to this thread after wait().
  std::latch done(static_cast<std::ptrdiff_t>(versions.size()));
  std::vector<Status> results(versions.size());
  for (size_t i = 0; i < versions.size(); i++)
    db_.SaveEventAsync(versions[i], [&, i](Status s) {
      results[i] = s;
      done.count_down();
    });
  done.wait();
  for (size_t i = 0; i < versions.size(); i++) {
    SCOPED_TRACE(versions[i].created_at);
    // In queue order: 103 stored, 101 older, 104 stored (103 goes), 102 older.
    if (i == 0 || i == 2) ASSERT_OK(results[i]);
    else EXPECT_TRUE(results[i].is(ErrReplaced)) << results[i].message();
  }
  EXPECT_EQ(storedIds(), std::vector<std::string>{hexId(4)});
  // Only 103 was ever removed, by 104. 101 and 102 were refused before being stored and do not
  // count.
  EXPECT_EQ(db_.writerStats().replaced, 1u);
  db_.Close();
  // Had the removal of 103 left its record or an index entry behind, one of these databases would
  // hold two entries.
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::rawNotehold).size(), 1u);
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::indexPubkeyKind).size(), 1u);
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::indexCreatedAt).size(), 1u);
}

// A store that holds several versions from before keeps them until a version newer
// than all of them arrives, which removes every one.
TEST_F(SaveRules, SeveralStoredVersionsGoTogether) {
  // Slot "x" gets three versions, stored out of time order with the newest in the middle, so
  // neither the first nor the last one written can stand for the whole slot. The event in slot "y"
  // must survive.
  saveUnruled({version(1, 100, 30000, {{"d", "x"}}), version(2, 300, 30000, {{"d", "x"}}),
               version(3, 200, 30000, {{"d", "x"}}), version(9, 50, 30000, {{"d", "y"}})});
  LMDBBackend db;
  db.Path = db_.Path;
  ASSERT_OK(db.Init());
  // 250 is newer than the versions at 100 and 200 but older than the one at 300, so it is refused.
  // The refusal must also leave the two older versions in place.
  EXPECT_TRUE(db.SaveEvent(kBg, version(4, 250, 30000, {{"d", "x"}})).is(ErrReplaced));
  ASSERT_OK(db.SaveEvent(kBg, version(5, 400, 30000, {{"d", "x"}})));
  auto stream = db.QueryEvents(kBg, nostr::Filter{});
  ASSERT_OK(stream.status());
  EXPECT_EQ(testing::ids(testing::drain(**stream)), (std::vector<std::string>{hexId(5), hexId(9)}));
  // All three went with the save at 400. A smaller count would mean that one was missed.
  EXPECT_EQ(db.writerStats().replaced, 3u);
}

TEST_F(SaveRules, DeletionRequestsRemoveTheirAuthorsEventsAndKeepThemOut) {
  const nostr::Event mine = version(1, 100, 1), mineToo = version(2, 100, 1);
  const nostr::Event bobs = version(3, 100, 1, {}, kBob);
  // The same first 16 digits of id as mine, other ids.
  nostr::Event namedTwin = mine, otherTwin = mine;
  namedTwin.id = hexId(1, 'f');
  otherTwin.id = hexId(1, 'e');
  for (const nostr::Event& e : {mine, mineToo, bobs}) save(e);
  // Naming a twin of a stored event leaves the stored one.
  save(version(9, 150, 5, {{"e", namedTwin.id}}));
  EXPECT_EQ(query(testing::F().ids({mine.id})).size(), 1u);
  std::string upperId = mineToo.id;
  std::transform(upperId.begin(), upperId.end(), upperId.begin(), ::toupper);
  // One request mixes names that take effect with names that do not: another author's event, an id
  // not stored yet and a value that is no id. The latter must not make the save fail or stop the
  // others from being handled.
  const nostr::Event request = version(10, 200, 5,
                                       {{"e", mine.id}, {"e", upperId}, {"e", bobs.id}, {"e", hexId(77)},
                                        {"e", "short"}, {"p", mine.id}});
  save(request);
  EXPECT_EQ(storedIds(), sorted({bobs.id, hexId(9), request.id}));
  // mine and mineToo. The event of kBob, the unknown id and the malformed one add nothing.
  EXPECT_EQ(db_.writerStats().deleted, 2u);

  struct Case {
    std::string_view name;
    nostr::Event event;
    bool refused;
  };
  nostr::Event named = version(77, 100, 1);  // named before it arrived
  nostr::Event namedByOther = version(77, 100, 1, {}, kBob);
  namedByOther.id = hexId(78);
  // The cases share the store, as the refusals come from the requests 9 and 10 saved above.
  // otherTwin can be stored only because mine is gone: while an event with the same first 16
  // digits is stored, it would be refused as a duplicate.
  const Case cases[] = {
      {"a deleted event sent again", mine, true},
      {"one named in upper case", mineToo, true},
      {"one named before it was stored", named, true},
      {"a twin named by another request", namedTwin, true},
      {"a twin of a deleted event", otherTwin, false},
      {"another author's event", namedByOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = db_.SaveEvent(kBg, c.event);
    if (c.refused) EXPECT_TRUE(s.is(ErrDeleted)) << s.message();
    else ASSERT_OK(s);
  }
  // A request naming another author's event leaves it.
  save(version(11, 200, 5, {{"e", otherTwin.id}}, kBob));
  EXPECT_EQ(query(testing::F().ids({otherTwin.id})).size(), 1u);

  // Deleting the request removes it; what it deleted stays deleted, and is no longer
  // refused (nothing names it any more).
  save(version(12, 300, 5, {{"e", request.id}}));
  // The request is itself an event that a stored request of its author now names, so it is kept
  // out like any other.
  EXPECT_TRUE(db_.SaveEvent(kBg, request).is(ErrDeleted));
  ASSERT_OK(db_.SaveEvent(kBg, mineToo));
  // mine and mineToo from before, and now the request. Saving mineToo again does not lower the
  // count.
  EXPECT_EQ(db_.writerStats().deleted, 3u);
  db_.Close();
  auto raw = testing::dumpDatabase(db_.Path, &lmdb::Layout::rawNotehold);
  // The id and created_at indexes hold one entry for each event, so equal sizes show that the
  // deletions left no index entry without a record and no record without an entry.
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::indexId).size(), raw.size());
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::indexCreatedAt).size(), raw.size());
}

}  // namespace
}  // namespace tiervale::notehold
