// The batching writer under concurrent use.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>
#include <thread>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::makeEvent;

const util::Context kBg = util::Context::background();

// Adds nothing to the fixture; it gives these tests their suite name, while db_, save() and
// query() are inherited from StoreTest.
class Writer : public testing::StoreTest {};

// Threads work in pairs, because t / 2 is the same for both: threads 0 and 1 offer events 1 to 40,
// threads 2 and 3 offer 41 to 80, and threads 30 and 31 end at 640. That makes 1280 requests for
// 640 distinct events, so whichever thread of a pair comes first, 640 saves succeed and 640 report
// a duplicate.
TEST_F(Writer, ConcurrentSaversLoseNothingAndDoubleNothing) {
  constexpr int kThreads = 32, kPerThread = 40;
  std::atomic<int> stored{0}, duplicates{0}, other{0};
  {
    // The inner block ends by destroying the vector, which joins the threads, so the counters are
    // final before they are compared. Each thread copies t, since the loop goes on changing it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          // Every event is offered by two threads.
          uint64_t n = static_cast<uint64_t>((t / 2) * kPerThread + i + 1);
          Status s = db_.SaveEvent(kBg, makeEvent(n, static_cast<int64_t>(n)));
          if (s.ok()) stored++;
          else if (s.is(ErrDupEvent)) duplicates++;
          else other++;
        }
      });
  }
  const int distinct = kThreads / 2 * kPerThread;
  EXPECT_EQ(stored.load(), distinct);
  EXPECT_EQ(duplicates.load(), distinct);
  EXPECT_EQ(other.load(), 0);
  LMDBBackend::WriterStats stats = db_.writerStats();
  EXPECT_EQ(stats.requests, static_cast<uint64_t>(kThreads * kPerThread));
  // How many saves share a commit depends on timing, so this is an upper bound and not an exact
  // count.
  EXPECT_LE(stats.commits, stats.requests);

  // The dump works from the path, so the store is closed first: LMDB does not allow one
  // environment to be open twice in a process.
  db_.Close();
  auto raw = testing::dumpDatabase(db_.Path, &lmdb::Layout::rawNotehold);
  ASSERT_EQ(raw.size(), static_cast<size_t>(distinct));
  std::set<std::string> serials, eventIds;
  for (const auto& [serial, record] : raw) {
    serials.insert(serial);
    // The first 32 bytes of a record are taken as the event's id. An event stored under two
    // serials would leave this set smaller than the dump.
    eventIds.insert(record.substr(0, 32));
  }
  EXPECT_EQ(serials.size(), raw.size());
  EXPECT_EQ(eventIds.size(), raw.size());
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::indexId).size(), raw.size());
}

TEST(WriterObserver, HearsEveryBatchOnce) {
  testing::TempDir dir;
  LMDBBackend db;
  db.Path = dir.path() + "/db";
  std::atomic<uint64_t> batches{0}, requests{0}, nanos{0};  // set on the writer thread
  // The observer is set before Init, so that it is in place before the first batch.
  db.OnWriteBatch = [&](const WriteBatchStats& b) {
    batches++;
    requests += b.requests;
    nanos += static_cast<uint64_t>(b.commitTime.count());
  };
  ASSERT_OK(db.Init());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; i++) {
          // The ranges do not overlap (thread 0 saves 1 to 20, thread 7 saves 141 to 160), so no
          // save here can be a duplicate.
          uint64_t n = static_cast<uint64_t>(t * 20 + i + 1);
          EXPECT_TRUE(db.SaveEvent(kBg, makeEvent(n, static_cast<int64_t>(n))).ok());
        }
      });
  }
  EXPECT_TRUE(db.DeleteEvent(kBg, makeEvent(1, 1)).ok());
  LMDBBackend::WriterStats stats = db.writerStats();
  // 8 * 20 saves and one delete make 161. The totals are read as soon as the delete returns, with
  // the store still open, so a batch must be reported before its callers get their results.
  EXPECT_EQ(requests.load(), 161u);
  EXPECT_EQ(requests.load(), stats.requests);
  EXPECT_EQ(batches.load(), stats.commits);
  EXPECT_GT(nanos.load(), 0u);
}

TEST_F(Writer, SpaceInUseGrowsWithWrites) {
  LMDBBackend::SpaceStats before = db_.spaceStats();
  EXPECT_EQ(before.mapSize, db_.MapSize);
  EXPECT_GT(before.usedBytes, 0u);
  for (uint64_t n = 1; n <= 200; n++) save(makeEvent(n, static_cast<int64_t>(n)));
  EXPECT_GT(db_.spaceStats().usedBytes, before.usedBytes);
  db_.Close();
  // A closed store reports zeros instead of its last figures, and so does one that was never
  // opened.
  EXPECT_EQ(db_.spaceStats().mapSize, 0u);
  EXPECT_EQ(LMDBBackend().spaceStats().usedBytes, 0u);
}

TEST_F(Writer, OneFailingRequestLeavesTheRestOfItsBatch) {
  nostr::Event kept = makeEvent(1, 100, 1, {{"t", "a"}, {"t", "b"}});
  save(kept);
  // The copy keeps the id of the stored event but carries a tag that was never saved. The delete
  // therefore gets under way and then fails on an index entry that does not exist.
  nostr::Event wrongTags = kept;
  wrongTags.tags.back() = {"t", "c"};
  // Queued back to back, so most likely in one batch; the outcome holds either way.
  std::vector<Status> results(4);
  std::latch done(4);
  // Each callback writes its own slot, so the vector needs no lock, and the latch makes the writes
  // visible to this thread. The index is copied because record() has returned by the time the
  // callback runs; results and done are held by reference and must outlive the callbacks.
  auto record = [&](size_t i) {
    return [&, i](Status s) {
      results[i] = s;
      done.count_down();
    };
  };
  db_.DeleteEventAsync(wrongTags, record(0));
  db_.SaveEventAsync(makeEvent(2, 200), record(1));
  db_.SaveEventAsync(makeEvent(2, 200), record(2));  // sees the save before it
  db_.SaveEventAsync(makeEvent(3, 300), record(3));
  done.wait();
  EXPECT_EQ(results[0].message(), "mdb_del: MDB_NOTFOUND: No matching key/data pair found");
  ASSERT_OK(results[1]);
  EXPECT_TRUE(results[2].is(ErrDupEvent));
  ASSERT_OK(results[3]);
  // The failed delete removed none of the entries it had reached.
  nostr::Filter byTag;
  byTag.tags = {{"t", {"a"}}};
  EXPECT_EQ(testing::ids(query(byTag)), (std::vector<std::string>{kept.id}));
  nostr::Filter byAuthor;
  byAuthor.authors = std::vector<std::string>{kept.pubkey};
  // The three are kept and events 2 and 3; the second offer of event 2 added nothing.
  EXPECT_EQ(query(byAuthor).size(), 3u);
}

// Every request queued back to back: each save twice, and a delete that fails in the
// middle. Under any cap each request gets its own result and no transaction carries more.
TEST(WriterBatchCap, BoundsEveryTransactionAndKeepsEachResult) {
  // A cap of 1 forces a transaction for each request, 3 splits the queue into small groups, and
  // 5000 is more than the test ever queues.
  for (size_t cap : {size_t{1}, size_t{3}, size_t{5000}}) {
    SCOPED_TRACE(cap);
    testing::TempDir dir;
    LMDBBackend db;
    db.Path = dir.path() + "/db";
    db.MaxWriteBatch = cap;
    std::atomic<size_t> largest{0};  // set on the writer thread
    db.OnWriteBatch = [&](const WriteBatchStats& b) {
      // Comparing and storing are two separate steps, which is enough because a single thread
      // writes the value.
      if (b.requests > largest) largest = b.requests;
    };
    ASSERT_OK(db.Init());
    nostr::Event kept = makeEvent(100000, 5, 1, {{"t", "a"}});
    ASSERT_OK(db.SaveEvent(kBg, kept));
    nostr::Event wrongTags = kept;
    wrongTags.tags = {{"t", "b"}};

    constexpr size_t kEvents = 300;
    std::vector<Status> results(2 * kEvents + 1);
    std::latch done(static_cast<std::ptrdiff_t>(results.size()));
    auto record = [&](size_t i) {
      return [&, i](Status s) {
        results[i] = std::move(s);
        done.count_down();
      };
    };
    size_t next = 0, failedDelete = 0;
    for (uint64_t n = 1; n <= kEvents; n++) {
      // The delete is queued after 149 pairs of saves, so it takes index 298 and the pairs after
      // it start at odd indexes.
      if (n == kEvents / 2) db.DeleteEventAsync(wrongTags, record(failedDelete = next++));
      db.SaveEventAsync(makeEvent(n, static_cast<int64_t>(n)), record(next++));
      db.SaveEventAsync(makeEvent(n, static_cast<int64_t>(n)), record(next++));
    }
    done.wait();
    // Saves are counted apart from i, because the delete shifts the parity of the indexes behind
    // it. An even count is the first offer of an event and must be stored; an odd one is its
    // repeat.
    for (size_t i = 0, saves = 0; i < results.size(); i++) {
      if (i == failedDelete) {
        EXPECT_EQ(results[i].message(), "mdb_del: MDB_NOTFOUND: No matching key/data pair found");
        continue;
      }
      if (saves++ % 2 == 0) EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].message();
      else EXPECT_TRUE(results[i].is(ErrDupEvent)) << i;
    }
    EXPECT_LE(largest.load(), cap);
    // The division rounds up: 601 requests need at least 601 commits under a cap of 1, 201 under a
    // cap of 3, and one under 5000.
    EXPECT_GE(db.writerStats().commits, (results.size() + cap - 1) / cap);
    db.Close();
    // The one on top of the 300 is kept, which the failed delete must have left in place.
    EXPECT_EQ(testing::dumpDatabase(db.Path, &lmdb::Layout::rawNotehold).size(), kEvents + 1);
  }
}

TEST_F(Writer, CallbackWaitingOnAWriteFailsInsteadOfHanging) {
  std::promise<Status> inner;
  // The inner save is the blocking kind, called from within a write callback. Its error travels
  // through the promise, and waiting on the future also keeps inner alive until the callback has
  // used it.
  db_.SaveEventAsync(makeEvent(1, 1), [&](Status) { inner.set_value(db_.SaveEvent(kBg, makeEvent(2, 2))); });
  EXPECT_EQ(inner.get_future().get().message(), "store: a write callback must not wait for another write");
}

TEST_F(Writer, CloseCompletesPendingRequests) {
  constexpr int kCount = 300;
  std::atomic<int> ok{0}, completed{0};
  for (int i = 1; i <= kCount; i++)
    db_.SaveEventAsync(makeEvent(static_cast<uint64_t>(i), i), [&](Status s) {
      if (s.ok()) ok++;
      completed++;
    });
  // Nothing waits for the callbacks before this. Close itself must finish the queued saves and run
  // their callbacks, which refer to the local counters.
  db_.Close();
  EXPECT_EQ(completed.load(), kCount);
  EXPECT_EQ(ok.load(), kCount);
  EXPECT_EQ(testing::dumpDatabase(db_.Path, &lmdb::Layout::rawNotehold).size(),
            static_cast<size_t>(kCount));
}

// An announced write holds back the commit before it, so that both share it; each result
// still comes only once its own commit has made the event readable.
TEST(WriterGathering, AnnouncedWriteJoinsTheCommitBeforeIt) {
  testing::TempDir dir;
  LMDBBackend db;
  db.Path = dir.path() + "/db";
  db.GatherWait = std::chrono::seconds(60);  // the test ends the wait, not the clock
  ASSERT_OK(db.Init());
  std::vector<std::promise<bool>> stored(2);  // readable when its result came
  auto saveAndCheck = [&](uint64_t n) {
    nostr::Event e = makeEvent(n, static_cast<int64_t>(n));
    // The callback looks the event up by id before it reports, so the promise holds true only if
    // the save was already visible to a new read at that moment. The id and n are copied because
    // saveAndCheck returns first.
    db.SaveEventAsync(e, [&db, &stored, n, id = e.id](Status s) {
      nostr::Filter byId;
      byId.ids = std::vector<std::string>{id};
      auto found = db.QueryEvents(kBg, byId);
      nostr::Event got;
      stored[n - 1].set_value(s.ok() && found.ok() && (*found)->next(got));
    });
  };
  // Both announcements are made before the first save; otherwise the writer could commit event 1
  // before it knew of a second write.
  std::shared_ptr<void> first = db.AnnounceWrite(), second = db.AnnounceWrite();
  ASSERT_TRUE(first && second);
  saveAndCheck(1);
  // An announcement is given back after its save is queued. From here the second one alone holds
  // the commit back.
  first.reset();
  auto firstDone = stored[0].get_future();
  // The second announced write has not come: nothing is committed meanwhile.
  EXPECT_EQ(firstDone.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(db.writerStats().commits, 0u);
  saveAndCheck(2);
  second.reset();
  EXPECT_TRUE(firstDone.get());
  EXPECT_TRUE(stored[1].get_future().get());
  EXPECT_EQ(db.writerStats().commits, 1u);
  EXPECT_EQ(db.writerStats().requests, 2u);
}

// An announcement that is never withdrawn delays a write by GatherWait, never more.
TEST_F(Writer, ForgottenAnnouncementOnlyDelays) {
  // The handle stays held until the test ends, so both saves have to wait out GatherWait. The
  // second is queued only after the first has returned, which is why they cannot share a commit.
  std::shared_ptr<void> forgotten = db_.AnnounceWrite();
  ASSERT_OK(db_.SaveEvent(kBg, makeEvent(1, 1)));
  ASSERT_OK(db_.SaveEvent(kBg, makeEvent(2, 2)));
  EXPECT_EQ(db_.writerStats().commits, 2u);
  db_.Close();
  // After Close there is no write to wait for, and the caller gets a null handle, even though an
  // earlier one is still held.
  EXPECT_EQ(db_.AnnounceWrite(), nullptr);
}

}  // namespace
}  // namespace tiervale::notehold
