// Expiring events (NIP-40) in the store: not served from their expiration on, indexed by
// it, deleted by DeleteExpired and the background sweep, and indexed when a version 4
// store is opened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "notehold/lmdb/migration.h"
#include "notehold/lmdb_reader.h"
#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::bytes;
using testing::dumpDatabase;
using testing::ids;
using testing::makeEvent;
using testing::StoreTest;
using testing::TempDir;
using testing::writeRaw;

const util::Context kBg = util::Context::background();

// Whole seconds since 1970, the unit of created_at and of the expiration tag.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The expiration is passed as text and goes into the tag unchanged, so tests can also give values
// that are not integers, such as "soon" or "1e9".
nostr::Event expiring(uint64_t n, int64_t createdAt, std::string at) {
  return makeEvent(n, createdAt, 1, {{"expiration", std::move(at)}});
}

// Ids of every stored record, expired or not, read as the export does.
std::vector<std::string> storedIds(const std::string& path) {
  // Works beside an open store as well as after Close. If the path cannot be opened, the failure
  // is recorded and an empty list returned, so the caller's comparison goes on without a crash.
  auto reader = LMDBReader::Open(path);
  EXPECT_TRUE(reader.ok()) << reader.status().message();
  if (!reader.ok()) return {};
  auto stream = (*reader)->ScanOldestFirst({});
  EXPECT_TRUE(stream.ok());
  return ids(testing::drain(**stream));
}

// Events 4 and 5 have expired but are still stored, so what is missing from the answers was held
// back at reading. The remaining three come newest first: created_at 102, 101, 100.
TEST_F(StoreTest, ExpiredEventsAreNotServedAndDoNotTakeAPlaceInTheLimit) {
  const int64_t t = now();
  save(makeEvent(1, 100));
  save(expiring(2, 101, std::to_string(t + 3600)));
  save(expiring(3, 102, "soon"));  // not a decimal integer: never expires
  save(expiring(4, 103, std::to_string(t - 1)));
  save(expiring(5, 104, std::to_string(t - 3600)));
  EXPECT_EQ(ids(query({})), (std::vector<std::string>{testing::hexId(3), testing::hexId(2),
                                                      testing::hexId(1)}));
  nostr::Filter newest;
  // Events 5 and 4 are newer than event 3. If the limit counted them before they were dropped,
  // this query would return nothing instead of event 3.
  newest.limit = 1;
  EXPECT_EQ(ids(query(newest)), std::vector<std::string>{testing::hexId(3)});
  // Asking for an expired event by its id does not get round the check.
  nostr::Filter byId;
  byId.ids = std::vector<std::string>{testing::hexId(4)};
  EXPECT_TRUE(query(byId).empty());
  auto all = db_.QueryAllEvents(kBg, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(testing::drain(**all).size(), 3u) << "reconciliation reads through the same check";
}

// At time t three events are due: 3, 2 and 1, in order of expiration. With at most 2 per call, the
// calls delete 2, then 1, then 0. Event 4 goes once the time passed in is beyond its expiration,
// and events 5 and 6 have no usable expiration, so they stay.
TEST_F(StoreTest, DeleteExpiredTakesTheEarliestFirstInBoundedRounds) {
  const int64_t t = now();
  save(expiring(1, 100, std::to_string(t - 10)));
  save(expiring(2, 100, std::to_string(t - 30)));
  save(expiring(3, 100, "-5"));  // before 1970: keyed 0, the first to go
  save(expiring(4, 100, std::to_string(t + 3600)));
  save(expiring(5, 100, "1e9"));
  save(makeEvent(6, 100));

  auto first = db_.DeleteExpired(t, 2);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, 2u);
  auto second = db_.DeleteExpired(t, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(*db_.DeleteExpired(t, 2), 0u);
  EXPECT_EQ(*db_.DeleteExpired(t + 7200, 10), 1u) << "the later one, once its time has come";
  db_.Close();

  const std::string path = dir_.path() + "/db";
  // Both remaining events have created_at 100, so they come in the order they were saved.
  EXPECT_EQ(storedIds(path), (std::vector<std::string>{testing::hexId(5), testing::hexId(6)}));
  EXPECT_TRUE(dumpDatabase(path, &lmdb::Layout::indexExpiration).empty())
      << "every expiration entry went with its event";
}

// The expiration lies an hour ahead, so the entry can only have gone through DeleteEvent. An entry
// left behind would point at a serial that no longer has an event.
TEST_F(StoreTest, ADeleteRemovesTheExpirationEntry) {
  const nostr::Event e = expiring(1, 100, std::to_string(now() + 3600));
  save(e);
  ASSERT_OK(db_.DeleteEvent(kBg, e));
  db_.Close();
  EXPECT_TRUE(dumpDatabase(dir_.path() + "/db", &lmdb::Layout::indexExpiration).empty());
}

TEST(ExpirySweep, DeletesExpiredEventsInTheBackground) {
  TempDir dir;
  LMDBBackend db;
  db.Path = dir.path() + "/db";
  // A short interval lets several sweeps run within the test.
  db.ExpirySweepInterval = std::chrono::milliseconds(20);
  ASSERT_OK(db.Init());
  ASSERT_OK(db.SaveEvent(kBg, makeEvent(1, 100)));
  // More than one round of the sweep.
  const size_t expired = LMDBBackend::kExpirySweepBatch + 10;
  // These events have already expired when they are saved, and the save still accepts them. Their
  // numbers start at 100 to stay clear of event 1, which must survive.
  for (size_t i = 0; i < expired; i++)
    ASSERT_OK(db.SaveEvent(kBg, expiring(100 + i, 100, std::to_string(now() - 1))));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counts stored records rather than query results, because a query hides expired events whether
  // or not the sweep has deleted them. The loop ends as soon as one record is left; the 60 seconds
  // are only a ceiling, and running into it makes the last check fail.
  while (storedIds(db.Path).size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  db.Close();
  EXPECT_EQ(storedIds(dir.path() + "/db"), std::vector<std::string>{testing::hexId(1)});
}

// Builds a current store, turns it back into a version 4 one by hand, and opens it again. Init
// must then rebuild the index from the stored events.
TEST(ExpiryMigration, AVersionFourStoreGetsItsExpirationIndex) {
  TempDir dir;
  const std::string path = dir.path() + "/db";
  const int64_t later = now() + 3600;
  {
    LMDBBackend db;
    db.Path = path;
    ASSERT_OK(db.Init());
    ASSERT_OK(db.SaveEvent(kBg, makeEvent(1, 100)));
    ASSERT_OK(db.SaveEvent(kBg, expiring(2, 100, std::to_string(later))));
    ASSERT_OK(db.SaveEvent(kBg, expiring(3, 100, "10")));
  }
  // As an older build left it: version 4, no expiration entries.
  ASSERT_OK(writeRaw(path, [](MDB_txn* txn, const lmdb::Layout& l) -> Status {
    // The 0 empties the index but keeps the database in place.
    if (int rc = mdb_drop(txn, l.indexExpiration, 0)) return lmdb::lmdbError("mdb_drop", rc);
    // Without the older version number, Init would have no reason to rebuild the index.
    return lmdb::bumpVersion(txn, l, 4);
  }));
  ASSERT_TRUE(dumpDatabase(path, &lmdb::Layout::indexExpiration).empty());

  LMDBBackend db;
  db.Path = path;
  ASSERT_OK(db.Init());
  // Goes through the rebuilt index: event 3 expired at second 10 and is deleted, which leaves the
  // entry of event 2 alone in the index.
  auto deleted = db.DeleteExpired(now(), 10);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1u) << "the event that expired at 10";
  db.Close();
  auto index = dumpDatabase(path, &lmdb::Layout::indexExpiration);
  ASSERT_EQ(index.size(), 1u);
  // The key is the expiration as four bytes, highest first, so that byte order is time order.
  EXPECT_EQ(index[0].first, bytes({static_cast<int>((later >> 24) & 0xff), static_cast<int>((later >> 16) & 0xff),
                                   static_cast<int>((later >> 8) & 0xff), static_cast<int>(later & 0xff)}));
  // The value is the serial of the event, 2 because it was the second one saved.
  EXPECT_EQ(index[0].second, bytes({0, 0, 0, 2}));
  EXPECT_EQ(dumpDatabase(path, &lmdb::Layout::settingsStore)[0].second, bytes({0, 5, 0, 0}));
}

TEST(ExpiryMigration, ToolsReadAVersionFourStoreWithoutTheIndex) {
  TempDir dir;
  const std::string path = dir.path() + "/db";
  // A store made by an older build has ten databases; simulated by dropping the eleventh.
  {
    LMDBBackend db;
    db.Path = path;
    ASSERT_OK(db.Init());
    ASSERT_OK(db.SaveEvent(kBg, makeEvent(1, 100)));
  }
  ASSERT_OK(writeRaw(path, [](MDB_txn* txn, const lmdb::Layout& l) -> Status {
    // The 1 removes the database altogether, so the read-only open must succeed with a handle
    // missing, not merely with an empty index.
    if (int rc = mdb_drop(txn, l.indexExpiration, 1)) return lmdb::lmdbError("mdb_drop", rc);
    return lmdb::bumpVersion(txn, l, 4);
  }));
  EXPECT_EQ(storedIds(path), std::vector<std::string>{testing::hexId(1)});
}

}  // namespace
}  // namespace tiervale::notehold
