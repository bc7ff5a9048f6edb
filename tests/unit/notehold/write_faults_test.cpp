// The write path when room runs out: a file size limit, a full filesystem, a full map.
// The saves that do not fit fail with a clear error, reads go on, every save that
// succeeded is kept (also across a reopen), and saves succeed again once there is room.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::makeEvent;

const util::Context kBg = util::Context::background();

nostr::Event filler(uint64_t n) {
  nostr::Event e = makeEvent(n, static_cast<int64_t>(n), 1, {{"t", "filler"}});
  e.content.append(3000, 'x');
  return e;
}

// Saves the events at once (so that the writer batches them) and returns each result.
std::vector<Status> saveAll(LMDBBackend& db, const std::vector<nostr::Event>& events) {
  std::vector<Status> results(events.size());
  std::latch done(static_cast<std::ptrdiff_t>(events.size()));
  for (size_t i = 0; i < events.size(); i++)
    db.SaveEventAsync(events[i], [&, i](Status s) {
      results[i] = std::move(s);
      done.count_down();
    });
  done.wait();
  return results;
}

std::set<std::string> storedIds(LMDBBackend& db, const std::set<std::string>& wanted) {
  std::set<std::string> found;
  for (const std::string& id : wanted) {
    nostr::Filter f;
    f.ids = std::vector<std::string>{id};
    auto stream = db.QueryEvents(kBg, f);
    EXPECT_TRUE(stream.ok()) << stream.status().message();
    if (stream.ok())
      for (const auto& e : testing::drain(**stream)) found.insert(e.id);
  }
  return found;
}

uintmax_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

struct Fault {
  std::string name;
  size_t mapSize;                             // 0: the default
  std::function<bool(const std::string&)> prepare;  // on the store's directory; false: skip
  std::function<void(const std::string&)> breakIt;
  std::function<void(LMDBBackend&)> repair;
  std::string wantError;
  std::function<void()> cleanup = [] {};
};

// Runs fn when it goes out of scope, so a failed assertion cannot leave a limit or a
// mount behind.
struct Finally {
  std::function<void()> fn;
  ~Finally() { fn(); }
};

TEST(WriteFaults, RefusedSavesAreClearAndNothingAcknowledgedIsLost) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the file size limit fails with EFBIG instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string mountPoint;
  const std::vector<Fault> faults = {
      {"file size limit", 0, [](const std::string&) { return true; },
       [&](const std::string& dir) {
         rlimit tiny{fileSize(dir + "/data.mdb"), saved.rlim_max};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
       },
       [&](LMDBBackend&) { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0); },
       "mdb_txn_commit: File too large"},
      // A small filesystem of its own, where one can be mounted (root, outside most
      // containers).
      {"full filesystem", 0,
       [&](const std::string& dir) {
         mountPoint = dir;
         std::filesystem::create_directories(dir);
         return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") == 0;
       },
       [](const std::string& dir) {
         // Ballast up to the last byte the filesystem holds.
         std::ofstream ballast(dir + "/ballast", std::ios::binary);
         std::string block(4096, 'b');
         while (ballast.write(block.data(), block.size())) ballast.flush();
       },
       [&](LMDBBackend&) { std::filesystem::remove(mountPoint + "/ballast"); },
       "mdb_txn_commit: No space left on device",
       [&] { ::umount2(mountPoint.c_str(), MNT_DETACH); }},
      // Room comes back by deleting stored events.
      {"full map", 1u << 20, [](const std::string&) { return true; }, [](const std::string&) {},
       [](LMDBBackend& db) {
         for (uint64_t n = 1; n <= 10; n++) ASSERT_OK(db.DeleteEvent(kBg, filler(n)));
       },
       "mdb_put: MDB_MAP_FULL: Environment mapsize limit reached"},
  };

  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    testing::TempDir tmp;
    const std::string dir = tmp.path() + "/db";
    Finally undo{[&] {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      fault.cleanup();
    }};
    if (!fault.prepare(dir)) {
      std::cout << "skipped \"" << fault.name << "\": cannot be set up here\n";
      continue;
    }
    std::set<std::string> acked;
    {
      LMDBBackend db;
      db.Path = dir;
      if (fault.mapSize) db.MapSize = fault.mapSize;
      ASSERT_OK(db.Init());
      std::vector<nostr::Event> first;
      for (uint64_t n = 1; n <= 20; n++) first.push_back(filler(n));
      for (const Status& s : saveAll(db, first)) ASSERT_OK(s);
      for (const auto& e : first) acked.insert(e.id);

      fault.breakIt(dir);
      // Groups of 8 at once until some of a group fail: those with the error, the rest
      // stored.
      size_t refused = 0;
      for (uint64_t n = 21; refused == 0 && n < 2000; n += 8) {
        std::vector<nostr::Event> group;
        for (uint64_t k = n; k < n + 8; k++) group.push_back(filler(k));
        std::vector<Status> results = saveAll(db, group);
        for (size_t i = 0; i < group.size(); i++) {
          if (results[i].ok()) {
            acked.insert(group[i].id);
          } else {
            refused++;
            EXPECT_EQ(results[i].message(), fault.wantError);
          }
        }
      }
      ASSERT_GT(refused, 0u) << "the fault never showed";

      // Reads go on, and hold every save that succeeded.
      EXPECT_EQ(storedIds(db, acked), acked);

      fault.repair(db);
      for (uint64_t n = 1; n <= 10 && fault.name == "full map"; n++) acked.erase(filler(n).id);
      nostr::Event after = makeEvent(5000, 5000);
      ASSERT_OK(db.SaveEvent(kBg, after));
      acked.insert(after.id);
      db.Close();
    }
    LMDBBackend reopened;
    reopened.Path = dir;
    if (fault.mapSize) reopened.MapSize = fault.mapSize;
    ASSERT_OK(reopened.Init());
    EXPECT_EQ(storedIds(reopened, acked), acked);
    reopened.Close();
    // Whole events only: no record without its index entries, and none left over.
    EXPECT_EQ(testing::dumpDatabase(dir, &lmdb::Layout::rawNotehold).size(), acked.size());
    EXPECT_EQ(testing::dumpDatabase(dir, &lmdb::Layout::indexId).size(), acked.size());
    EXPECT_EQ(testing::dumpDatabase(dir, &lmdb::Layout::indexCreatedAt).size(), acked.size());
  }
}

}  // namespace
}  // namespace tiervale::notehold
