// The environment, its version record and the lifecycle of LMDBBackend.
#include "notehold/lmdb/lib.h"

#include <gtest/gtest.h>

#include <fstream>

#include "notehold/lmdb/migration.h"
#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::bytes;
using testing::dumpDatabase;
using testing::makeEvent;
using testing::TempDir;
using testing::writeRaw;

const util::Context kBg = util::Context::background();

// The full text of the refusal, compared word for word. Version 0 is what a store without a
// version record counts as.
std::string migrationRefusal(int version) {
  return "your database is at version " + std::to_string(version) +
         ", but in order to migrate up to version 4 you must manually export all the events and "
         "then import again: run an old version of this software, export the data, then delete "
         "the database files, run the new version, import the data back in.";
}

// Writes a lone id entry with serial 1 and no event behind it, which is enough for the store to
// count as holding events. The serial is a named local because an MDB_val only points at its
// bytes, and they must last until mdb_put has run.
Status putIdEntry(MDB_txn* txn, const lmdb::Layout& l) {
  const std::string serial = bytes({0, 0, 0, 1});
  MDB_val k = lmdb::toVal("12345678"), v = lmdb::toVal(serial);
  if (int rc = mdb_put(txn, l.indexId, &k, &v, 0)) return lmdb::lmdbError("mdb_put", rc);
  return {};
}

TEST(Environment, NewDatabaseGetsVersionFiveAndSerialZero) {
  TempDir dir;
  // Neither parent directory exists yet; Init has to create them.
  const std::string path = dir.path() + "/missing/parents/db";
  {
    LMDBBackend db;
    db.Path = path;
    // A MaxLimit of 0 is replaced by 500 during Init.
    db.MaxLimit = 0;
    ASSERT_OK(db.Init());
    EXPECT_EQ(db.MaxLimit, 500);
    ASSERT_OK(db.SaveEvent(kBg, makeEvent(1, 100)));
  }
  auto settings = dumpDatabase(path, &lmdb::Layout::settingsStore);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].first, "v");
  // The version record is four bytes with the 5 in the second one.
  EXPECT_EQ(settings[0].second, bytes({0, 5, 0, 0}));
  // The first event of an empty store has serial 1.
  auto raw = dumpDatabase(path, &lmdb::Layout::rawNotehold);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].first, bytes({0, 0, 0, 1}));
}

// Serials 3 and 4 are both freed before the restart, which leaves 2 as the highest stored. Event 5
// therefore gets 3, a number that event 3 held in the first run.
TEST(Environment, RestartContinuesAfterTheHighestSerial) {
  TempDir dir;
  const std::string path = dir.path() + "/db";
  {
    LMDBBackend db;
    db.Path = path;
    ASSERT_OK(db.Init());
    for (uint64_t n = 1; n <= 3; n++) ASSERT_OK(db.SaveEvent(kBg, makeEvent(n, 100 + n)));
    // Freeing the highest serial within a run does not hand it out again...
    ASSERT_OK(db.DeleteEvent(kBg, makeEvent(3, 103)));
    ASSERT_OK(db.SaveEvent(kBg, makeEvent(4, 104)));
    ASSERT_OK(db.DeleteEvent(kBg, makeEvent(4, 104)));
  }
  {
    // ...but a restart continues after the highest serial still stored.
    LMDBBackend db;
    db.Path = path;
    ASSERT_OK(db.Init());
    nostr::Filter all;
    auto stream = db.QueryEvents(kBg, all);
    ASSERT_OK(stream.status());
    EXPECT_EQ(testing::ids(testing::drain(**stream)),
              (std::vector<std::string>{testing::hexId(2), testing::hexId(1)}));
    ASSERT_OK(db.SaveEvent(kBg, makeEvent(5, 105)));
  }
  auto raw = dumpDatabase(path, &lmdb::Layout::rawNotehold);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw.back().first, bytes({0, 0, 0, 3}));
}

// Each case writes a version record, an id entry, both or neither, and then opens the store.
// Versions below 4 are refused when there are events and raised to 5 when there are none; version
// 4 is migrated; 6 opens and is not lowered.
TEST(Environment, Migration) {
  struct Case {
    std::string_view name;
    std::optional<uint16_t> version;  // none: no version record
    bool events;
    std::string error;                // empty: opens
    std::string versionAfter;         // expected settings["v"]; empty: none
  };
  const Case cases[] = {
      {"old layout with events", std::nullopt, true, migrationRefusal(0), ""},
      {"version 3 with events", 3, true, migrationRefusal(3), bytes({0, 3, 0, 0})},
      {"version 3 without events", 3, false, "", bytes({0, 5, 0, 0})},
      {"version 4", 4, true, "", bytes({0, 5, 0, 0})},
      {"version 5", 5, true, "", bytes({0, 5, 0, 0})},
      {"version 6", 6, true, "", bytes({0, 6, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/db";
    ASSERT_OK(writeRaw(path, [&](MDB_txn* txn, const lmdb::Layout& l) -> Status {
      // A case without a version writes no record at all, which differs from writing version 0.
      if (c.version)
        if (Status s = lmdb::bumpVersion(txn, l, *c.version); !s.ok()) return s;
      return c.events ? putIdEntry(txn, l) : Status();
    }));
    LMDBBackend db;
    db.Path = path;
    Status s = db.Init();
    if (c.error.empty()) {
      ASSERT_OK(s);
    } else {
      EXPECT_EQ(s.message(), c.error);
      // Refused and unusable, not crashing.
      EXPECT_FALSE(db.SaveEvent(kBg, makeEvent(1, 1)).ok());
      EXPECT_FALSE(db.QueryEvents(kBg, {}).ok());
    }
    // Close must also cope with a store whose Init was refused. It comes before the dump so that
    // the settings are read from a closed store.
    db.Close();
    auto settings = dumpDatabase(path, &lmdb::Layout::settingsStore);
    // A refusal leaves the version record as it was: 3 stays 3, and a missing record stays
    // missing.
    if (c.versionAfter.empty()) {
      EXPECT_TRUE(settings.empty());
    } else {
      ASSERT_EQ(settings.size(), 1u);
      EXPECT_EQ(settings[0].second, c.versionAfter);
    }
  }
}

TEST(Environment, OpeningFailures) {
  TempDir dir;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  // An empty path, a path that is a regular file, and one that would need that file to be a
  // directory. Init must report each as an error.
  for (const std::string& path : {std::string(), file, file + "/db"}) {
    SCOPED_TRACE(path);
    LMDBBackend db;
    db.Path = path;
    EXPECT_FALSE(db.Init().ok());
  }
}

// Calls outside the span from Init to Close return a status instead of touching an environment
// that is not there. A second Init is refused without harming the open store, and a second Close
// does nothing.
TEST(Lifecycle, UseBeforeInitAndAfterCloseFails) {
  TempDir dir;
  LMDBBackend db;
  db.Path = dir.path() + "/db";
  EXPECT_EQ(db.QueryEvents(kBg, {}).status().message(), "store is not open");
  EXPECT_EQ(db.SaveEvent(kBg, makeEvent(1, 1)).message(), "store is not open");
  EXPECT_EQ(db.DeleteEvent(kBg, makeEvent(1, 1)).message(), "store is not open");
  ASSERT_OK(db.Init());
  EXPECT_EQ(db.Init().message(), "store: Init called twice");
  ASSERT_OK(db.SaveEvent(kBg, makeEvent(1, 1)));
  db.Close();
  db.Close();
  EXPECT_EQ(db.QueryEvents(kBg, {}).status().message(), "store is not open");
  Status async;
  // The status is read straight after the call with no waiting, so on a closed store the callback
  // has to run before SaveEventAsync returns.
  db.SaveEventAsync(makeEvent(2, 2), [&](Status s) { async = s; });
  EXPECT_EQ(async.message(), "store is not open");
}

// One of three events is read before Close, and the other two must still come afterwards.
TEST(Lifecycle, StreamOutlivesClose) {
  TempDir dir;
  LMDBBackend db;
  db.Path = dir.path() + "/db";
  ASSERT_OK(db.Init());
  for (uint64_t n = 1; n <= 3; n++) ASSERT_OK(db.SaveEvent(kBg, makeEvent(n, n)));
  auto stream = db.QueryEvents(kBg, {});
  ASSERT_OK(stream.status());
  nostr::Event e;
  ASSERT_TRUE((*stream)->next(e));
  db.Close();
  // The environment stays open for the stream until it is gone.
  EXPECT_EQ(testing::drain(**stream).size(), 2u);
}

}  // namespace
}  // namespace tiervale::notehold
