// The tools' read-only access: the oldest-first scan, the figures, the compacting copy,
// and the one-writer lock that keeps a second writer out.
#include "notehold/lmdb_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::F;
using testing::makeEvent;

// The tests read through a separate LMDBReader while the fixture's store stays open, much as a
// tool works beside a running relay.
class ReaderTest : public testing::StoreTest {
 protected:
  // Records a failure and returns null when the path cannot be opened. scan checks for that, while
  // tests that use the pointer directly expect the open to succeed.
  std::unique_ptr<LMDBReader> open(const std::string& path) {
    auto r = LMDBReader::Open(path);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::vector<nostr::Event> scan(const nostr::Filter& f) {
    auto reader = open(db_.Path);
    if (!reader) return {};
    auto stream = reader->ScanOldestFirst(f);
    EXPECT_TRUE(stream.ok()) << stream.status().message();
    if (!stream.ok()) return {};
    return testing::drain(**stream);
  }
};

TEST_F(ReaderTest, ScanGivesEverythingOldestFirstWithinTheFilter) {
  // Saved out of time order; two share a created_at (then the order of saving holds).
  const std::string other(64, '9');
  // The stamps include both ends of the four-byte range, 0 and 4294967295. Events 2 and 4 share
  // 100, so event 2, saved first, comes first.
  save(makeEvent(1, 300));
  save(makeEvent(2, 100, 7));
  save(makeEvent(3, 200, 1, {}, other));
  save(makeEvent(4, 100));
  save(makeEvent(5, 0));
  save(makeEvent(6, 4294967295));
  struct Case {
    const char* name;
    nostr::Filter filter;
    std::vector<std::string> want;
  };
  using testing::hexId;
  // The bounds can lie outside what a four-byte key can hold. An until of -1 and a since of
  // 8589934592 (2 to the power of 33) must match nothing; cut to four bytes, the latter would
  // become 0 and match everything.
  const Case cases[] = {
      {"all", F(), {hexId(5), hexId(2), hexId(4), hexId(3), hexId(1), hexId(6)}},
      {"since and until inclusive", F().since(100).until(200), {hexId(2), hexId(4), hexId(3)}},
      {"kinds", F().kinds({7}), {hexId(2)}},
      {"authors", F().authors({other}), {hexId(3)}},
      {"until below every event", F().until(-1), {}},
      {"since past every stamp", F().since(int64_t{1} << 33), {}},
      {"since above until", F().since(300).until(100), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ids(scan(c.filter)), c.want);
  }
}

TEST_F(ReaderTest, ScanHasNoLimitAndSeesOneSnapshot) {
  // 1200 is well above the 500 at which ordinary queries stop by default.
  for (uint64_t n = 1; n <= 1200; n++) save(makeEvent(n, static_cast<int64_t>(n)));
  auto reader = open(db_.Path);
  auto stream = reader->ScanOldestFirst(F());
  ASSERT_TRUE(stream.ok());
  nostr::Event first;
  // Reading the first event makes sure the scan is under way before the next save, so event 5000
  // must not show up and the count stays at 1200.
  ASSERT_TRUE((*stream)->next(first));
  save(makeEvent(5000, 5000));  // after the snapshot began
  size_t count = 1;
  for (nostr::Event e; (*stream)->next(e);) count++;
  EXPECT_EQ(count, 1200u);
  // The scan does not take a filter with ids and returns an error rather than ignoring the
  // condition.
  EXPECT_FALSE(reader->ScanOldestFirst(F().ids({testing::hexId(1)})).ok());
}

TEST_F(ReaderTest, FiguresCountEventsAndKinds) {
  uint64_t n = 0;
  for (int i = 0; i < 3; i++) save(makeEvent(++n, 100 + i, 7));
  // Same kind and same created_at give the same index key, so a count of distinct keys would find
  // 1 here instead of 3.
  for (int i = 0; i < 3; i++) save(makeEvent(++n, 100, 2));  // one key, three serials
  for (int i = 0; i < 5; i++) save(makeEvent(++n, 200 + i, 1));
  // Eleven events were saved and the first, of kind 7, is deleted. That leaves 10 events and two
  // of kind 7, while the highest serial stays 11.
  ASSERT_OK(db_.DeleteEvent(util::Context::background(), makeEvent(1, 100, 7)));
  auto f = open(db_.Path)->Figures();
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->events, 10u);
  using KindCount = std::pair<uint16_t, uint64_t>;  // most first; ties: lower kind first
  EXPECT_EQ(f->kinds, (std::vector<KindCount>{{1, 5}, {2, 3}, {7, 2}}));
  EXPECT_EQ(f->highestSerial, 11u);
  EXPECT_EQ(f->version, 5);
  EXPECT_GT(f->pagesUsed, 0u);
  EXPECT_GE(f->fileBytes, f->pagesUsed * f->pageSize);
}

// Deleting 1900 of 2000 events leaves many free pages in the source, because LMDB keeps them for
// reuse and does not shrink the file. The copy leaves them out and so uses fewer pages.
TEST_F(ReaderTest, CopyIsACompactedDatabaseOfItsOwn) {
  for (uint64_t n = 1; n <= 2000; n++) save(makeEvent(n, static_cast<int64_t>(n)));
  for (uint64_t n = 1; n <= 1900; n++)
    ASSERT_OK(db_.DeleteEvent(util::Context::background(), makeEvent(n, static_cast<int64_t>(n))));
  const std::string copy = dir_.path() + "/backups/one";
  auto reader = open(db_.Path);
  ASSERT_OK(reader->CopyCompacted(copy));
  save(makeEvent(9999, 9999));  // the source goes on; the copy does not see it

  auto copied = open(copy);
  auto stream = copied->ScanOldestFirst(F());
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(testing::drain(**stream).size(), 100u);
  auto a = reader->Figures(), b = copied->Figures();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_LT(b->pagesUsed, a->pagesUsed);
  // The copy keeps the serials as they are: the 100 events left hold 1901 to 2000, and they are
  // not numbered afresh.
  EXPECT_EQ(b->highestSerial, 2000u);

  // A second copy to the same place is refused, so an earlier backup is not overwritten.
  util::Status again = reader->CopyCompacted(copy);
  EXPECT_EQ(again.message(), copy + " already holds a database");
}

TEST(ReaderOpen, RefusesWhatIsNotADatabaseAndCreatesNothing) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/absent";
  auto r = LMDBReader::Open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "no database at " + path);
  // A failed open must not leave an empty directory or database behind, which a later run could
  // take for a real store.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriterLock, OneWriterAtATimeAndReadersBesideIt) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/db";
  LMDBBackend first;
  first.Path = path;
  ASSERT_OK(first.Init());
  // The lock also keeps out a second backend within the same process, which is how the test can
  // show it without starting another one.
  LMDBBackend second;
  second.Path = path;
  util::Status s = second.Init();
  EXPECT_EQ(s.message(), "database " + path + " is in use by another process (a running relay or an import)");
  // Readers do not take the writer lock, so they open while the first store holds it.
  EXPECT_TRUE(LMDBReader::Open(path).ok());
  first.Close();
  LMDBBackend third;
  third.Path = path;
  EXPECT_TRUE(third.Init().ok()) << "the lock ends with the store";
}

}  // namespace
}  // namespace tiervale::notehold
