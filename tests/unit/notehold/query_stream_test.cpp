// Query execution against a real store: order, limits, what each index checks, and scans
// that end early.
#include <gtest/gtest.h>

#include <malloc.h>

#include <latch>

#include "notehold/binary/record.h"
#include "notehold/test_support.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tiervale::notehold {
namespace {

// Bytes allocated and not yet freed, process-wide.
size_t allocatedBytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

using testing::F;

using testing::hexId;
using testing::ids;
using testing::makeEvent;

const std::string kAlice = std::string(64, 'a');
const std::string kBob = std::string(64, 'b');

class Query : public testing::StoreTest {
 protected:
  // Saves through the async form, so that large fixtures take one commit or a few.
  void saveAll(const std::vector<nostr::Event>& events) {
    std::latch done(static_cast<std::ptrdiff_t>(events.size()));
    std::atomic<int> failures{0};
    for (const auto& e : events)
      db_.SaveEventAsync(e, [&](Status s) {
        if (!s.ok()) failures++;
        done.count_down();
      });
    done.wait();
    ASSERT_EQ(failures.load(), 0);
  }
};

nostr::Filter kinds(std::vector<int64_t> k, int64_t limit = 0) {
  nostr::Filter f;
  f.kinds = std::move(k);
  f.limit = limit;
  return f;
}

TEST_F(Query, NewestFirstUpToTheLimit) {
  for (uint64_t n = 1; n <= 5; n++) save(makeEvent(n, 100 * n));
  EXPECT_EQ(ids(query(kinds({1}, 3))), (std::vector<std::string>{hexId(5), hexId(4), hexId(3)}));
  EXPECT_TRUE(query(kinds({2})).empty());
}

TEST_F(Query, EffectiveLimitIsAtMost500) {
  std::vector<nostr::Event> events;
  for (uint64_t n = 1; n <= 600; n++) events.push_back(makeEvent(n, n));
  saveAll(events);
  for (int64_t limit : {0, -1, 500, 1000}) {
    SCOPED_TRACE(limit);
    auto got = query(kinds({1}, limit));
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.front().id, hexId(600));
    EXPECT_EQ(got.back().id, hexId(101));
  }
  EXPECT_EQ(query(kinds({1}, 499)).size(), 499u);
}

TEST_F(Query, EmptyStoreAndEmptyScans) {
  EXPECT_TRUE(query({}).empty());
  save(makeEvent(1, 100));
  EXPECT_TRUE(query(kinds({7, 8})).empty());
}

TEST_F(Query, EventsFoundTwiceComeTwiceAndCountTwice) {
  save(makeEvent(1, 100));
  save(makeEvent(2, 200));
  nostr::Filter f;
  f.ids = std::vector<std::string>{hexId(1), hexId(1), hexId(2)};
  f.limit = 2;
  EXPECT_EQ(ids(query(f)), (std::vector<std::string>{hexId(2), hexId(1)}));
  f.limit = 0;
  EXPECT_EQ(query(f).size(), 3u);

  // Author listed twice, kinds 1 and 65537 (the same 16 bits): every event four times.
  nostr::Filter pairs = F().authors({std::string(64, '1'), std::string(64, '1')}).kinds({1, 65537});
  EXPECT_EQ(ids(query(pairs)), (std::vector<std::string>{hexId(2), hexId(2), hexId(2), hexId(2),
                                                         hexId(1), hexId(1), hexId(1), hexId(1)}));
  pairs.limit = 5;
  EXPECT_EQ(ids(query(pairs)),
            (std::vector<std::string>{hexId(2), hexId(2), hexId(2), hexId(2), hexId(1)}));
}

TEST_F(Query, EqualTimestamps) {
  // Within one scan, most recently saved first; across scans both come.
  save(makeEvent(1, 100, 1));
  save(makeEvent(2, 100, 1));
  save(makeEvent(3, 100, 2));
  EXPECT_EQ(ids(query(kinds({1}))), (std::vector<std::string>{hexId(2), hexId(1)}));
  auto both = ids(query(kinds({1, 2})));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{hexId(1), hexId(2), hexId(3)}));
}

TEST_F(Query, WhatEachIndexChecks) {
  const std::string k64 = std::string(64, 'c');
  saveAll({
      makeEvent(1, 100, 1, {{"t", "news"}}, kAlice),
      makeEvent(2, 200, 2, {{"t", "newsletter"}}, kAlice),
      makeEvent(3, 300, 1, {{"e", k64}}, kBob),
      makeEvent(4, 400, 3, {{"p", "news"}}, kBob),
      makeEvent(5, 500, 1, {}, kBob),
  });
  struct Case {
    std::string_view name;
    nostr::Filter filter;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"ids ignore everything else",
       F().ids({hexId(1), hexId(3)}).authors({kAlice}).kinds({9}).since(1000).until(0),
       {3, 1}},
      {"authors", F().authors({kBob}), {5, 4, 3}},
      {"authors and kinds", F().authors({kBob}).kinds({1}), {5, 3}},
      {"authors re-check tags",
       F().authors({kAlice, kBob}).tags({{"t", {"news"}}}), {1}},
      // A scan walks key order: the longer value's keys all sort after those of "news".
      {"tag value prefix and any letter", F().tags({{"t", {"news"}}}), {2, 4, 1}},
      {"tags re-check kinds", F().kinds({1, 2}).tags({{"x", {"news"}}}), {2, 1}},
      {"tags with an empty kinds list", F().kinds({}).tags({{"t", {"news"}}}), {}},
      {"two tag keys give the union", F().tags({{"e", {k64}}, {"p", {"newsletter"}}}), {3, 2}},
      {"since and until", F().kinds({1}).since(100).until(300), {3, 1}},
      {"until 0", F().until(0), {}},
      {"since -1", F().since(-1), {}},
      {"until -1", F().until(-1), {5, 4, 3, 2, 1}},
      {"author by its first 8 bytes",
       F().authors({std::string(16, 'b') + std::string(48, '0')}), {5, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (uint64_t n : c.want) want.push_back(hexId(n));
    EXPECT_EQ(ids(query(c.filter)), want);
  }
}

TEST_F(Query, TimestampZero) {
  save(makeEvent(1, 0));
  save(makeEvent(2, 1));
  nostr::Filter f;
  f.until = 0;
  EXPECT_EQ(ids(query(f)), (std::vector<std::string>{hexId(1)}));
}

TEST(QueryDamage, MissingOrBrokenRecordEndsItsScan) {
  auto full = binary::Marshal(makeEvent(2, 200));
  ASSERT_OK(full.status());
  const std::string cutRecord = full->substr(0, full->size() - 1);
  struct Case {
    std::string_view name;
    std::string record;  // empty: removed
    std::string log;
  };
  const Case cases[] = {
      {"missing", "",
       "lmdb: failed to get 00000002 based on prefix 0001, index key 0001000000c8 from raw event "
       "store: mdb_get: MDB_NOTFOUND: No matching key/data pair found"},
      {"undecodable", "short",
       "lmdb: value read error (id 73686f7274): failed to decode binary: "},
      {"cut inside its tags", cutRecord,
       "lmdb: value read error (id " + hexId(2) + "): failed to decode binary: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    LMDBBackend db;
    db.Path = dir.path() + "/db";
    ASSERT_OK(db.Init());
    for (uint64_t n = 1; n <= 4; n++)
      ASSERT_OK(db.SaveEvent(util::Context::background(), makeEvent(n, 100 * n, n <= 3 ? 1 : 2)));
    db.Close();
    ASSERT_OK(testing::writeRaw(db.Path, [&](MDB_txn* txn, const lmdb::Layout& l) -> Status {
      const std::string serial = testing::bytes({0, 0, 0, 2});
      MDB_val k = lmdb::toVal(serial), v = lmdb::toVal(c.record);
      int rc = c.record.empty() ? mdb_del(txn, l.rawNotehold, &k, nullptr)
                                : mdb_put(txn, l.rawNotehold, &k, &v, 0);
      return rc ? lmdb::lmdbError("write", rc) : Status();
    }));
    LMDBBackend reopened;
    reopened.Path = db.Path;
    ASSERT_OK(reopened.Init());
    ::testing::internal::CaptureStderr();
    auto stream = reopened.QueryEvents(util::Context::background(), kinds({1, 2}));
    ASSERT_OK(stream.status());
    auto got = ids(testing::drain(**stream));
    std::string log = ::testing::internal::GetCapturedStderr();
    // Event 1 lies beyond the broken record in the kind-1 scan; kind 2 is another scan.
    EXPECT_EQ(got, (std::vector<std::string>{hexId(4), hexId(3)}));
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(Query, EndedContextStopsTheStream) {
  for (uint64_t n = 1; n <= 5; n++) save(makeEvent(n, n));
  util::Context ctx = util::Context::withCancel(util::Context::background());
  auto stream = db_.QueryEvents(ctx, {});
  ASSERT_OK(stream.status());
  nostr::Event e;
  ASSERT_TRUE((*stream)->next(e));
  ctx.cancel();
  EXPECT_FALSE((*stream)->next(e));
}

TEST_F(Query, FullReaderTableIsAnErrorNotAnEmptyAnswer) {
  save(makeEvent(1, 1));
  save(makeEvent(2, 2));
  // Each open stream holds its read transaction.
  std::vector<std::unique_ptr<EventStream>> open;
  std::string error;
  for (int i = 0; i < 1001 && error.empty(); i++) {
    auto stream = db_.QueryEvents(util::Context::background(), {});
    if (stream.ok()) open.push_back(std::move(stream).value());
    else error = stream.status().message();
  }
  EXPECT_NE(error.find("failed to begin read transaction: MDB_READERS_FULL"), std::string::npos)
      << error;
  // The report lookup and the reports page see a failure, not "target not stored".
  auto sync = RelayWrapper{&db_}.QuerySync(util::Context::background(), {});
  EXPECT_FALSE(sync.ok());
  open.clear();
  EXPECT_EQ(query({}).size(), 2u);
}

// One id listed thousands of times makes as many scans; what they hold pending must not
// grow with the size of the event each has found.
TEST_F(Query, PendingScansHoldNoDecodedEvents) {
  nostr::Event big = makeEvent(1, 100);
  big.content.assign(60000, 'c');
  big.tags.assign(60, {"x", std::string(900, 'v')});
  save(big);
  nostr::Filter f;
  f.ids = std::vector<std::string>(2000, big.id);
  f.limit = 1;
  auto stream = db_.QueryEvents(util::Context::background(), f);
  ASSERT_OK(stream.status());
  const size_t before = allocatedBytes();
  nostr::Event e;
  ASSERT_TRUE((*stream)->next(e));
  EXPECT_EQ(e, big);
  // 2000 decoded copies would take some 230 MB.
  EXPECT_LT(allocatedBytes(), before + (size_t{32} << 20));
}

TEST_F(Query, StreamsMayStopEarly) {
  std::vector<nostr::Event> events;
  for (uint64_t n = 1; n <= 50; n++) events.push_back(makeEvent(n, n, n % 3));
  saveAll(events);
  for (int i = 0; i < 20; i++) {
    auto stream = db_.QueryEvents(util::Context::background(), kinds({0, 1, 2}));
    ASSERT_OK(stream.status());
    nostr::Event e;
    ASSERT_TRUE((*stream)->next(e));
    EXPECT_EQ(e.id, hexId(50));
  }
  // Nothing is left holding the writer or the readers.
  save(makeEvent(99, 99));
  EXPECT_EQ(query(kinds({1})).front().id, hexId(99));
}

}  // namespace
}  // namespace tiervale::notehold
