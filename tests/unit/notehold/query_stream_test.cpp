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

TEST_F(Query, RepeatedEntriesDeliverEachEventOnce) {
  save(makeEvent(1, 100));
  save(makeEvent(2, 200));
  nostr::Filter f;
  f.ids = std::vector<std::string>{hexId(1), hexId(1), hexId(2)};
  f.limit = 2;
  EXPECT_EQ(ids(query(f)), (std::vector<std::string>{hexId(2), hexId(1)}));
  // Author listed twice, kinds 1 and 65537 (the same 16 bits, but not the same kind).
  nostr::Filter pairs = F().authors({std::string(64, '1'), std::string(64, '1')}).kinds({1, 65537});
  EXPECT_EQ(ids(query(pairs)), (std::vector<std::string>{hexId(2), hexId(1)}));
  pairs.limit = 1;
  EXPECT_EQ(ids(query(pairs)), (std::vector<std::string>{hexId(2)}));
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

// Every event delivered matches the filter exactly as NIP-01 has it, whatever the index
// keys share: a scan meets more than the filter asks for, and the stream takes out what
// does not match and what another scan already delivered.
TEST_F(Query, DeliversExactlyWhatMatches) {
  const std::string x64 = std::string(64, 'c'), y64 = std::string(64, 'd');
  const std::string upper64 = std::string(64, 'C');
  const std::string author = std::string(64, 'e');
  const std::string addr = "30023:" + author + ":slug";
  std::vector<nostr::Event> events = {
      makeEvent(1, 100, 1, {{"t", "tag1"}}, kAlice),
      makeEvent(2, 200, 1, {{"t", "tag12"}}, kAlice),
      makeEvent(3, 90, 1, {{"t", "tag123"}}, kAlice),            // older than its prefix
      makeEvent(4, 150, 1, {{"t", "tag"}}, kAlice),
      makeEvent(5, 250, 1, {{"p", "tag1"}}, kAlice),              // another letter
      makeEvent(6, 400, 1, {{"e", x64}, {"p", y64}}, kBob),       // both keys
      makeEvent(7, 410, 1, {{"e", x64}}, kBob),
      makeEvent(8, 420, 1, {{"p", y64}}, kBob),
      makeEvent(9, 500, 1, {{"e", x64}}, kBob),
      makeEvent(10, 510, 1, {{"e", upper64}}, kBob),
      makeEvent(11, 600, 30023, {{"a", addr}}, kBob),
      makeEvent(12, 610, 30023, {{"a", addr + "ger"}}, kBob),
      makeEvent(13, 700, 1, {{"t", "x"}, {"t", "y"}}, kBob),      // two scans meet it
      makeEvent(14, 710, 1, {{"t", "x"}}, kBob),
      makeEvent(15, 720, 1, {{"t", "y"}}, kBob),
      makeEvent(16, 730, 1, {{"t", "y"}, {"t", "x"}}, kBob),
      makeEvent(17, 800, 1, {}, author),
  };
  saveAll(events);
  std::vector<nostr::Event> newestFirst = events;
  std::sort(newestFirst.begin(), newestFirst.end(),
            [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  std::vector<std::string> outsidersAndAMember;
  for (int i = 0; i < 40; i++) outsidersAndAMember.push_back(fmt::format("{:064x}", 1000 + i));
  outsidersAndAMember.insert(outsidersAndAMember.begin() + 17, author);
  // Shares its first 16 hex digits (all the id index keeps) with event 7.
  const std::string idLike7 = hexId(7, 'f');

  struct Case {
    std::string_view name;
    nostr::Filter filter;
    std::vector<uint64_t> want;  // in delivery order
  };
  auto limited = [](nostr::Filter f, int64_t limit) { return f.limit = limit, f; };
  const Case cases[] = {
      {"longer values left out", F().tags({{"t", {"tag1"}}}), {1}},
      {"shorter value left out", F().tags({{"t", {"tag12"}}}), {2}},
      {"a value and a longer one, in created_at order", F().tags({{"t", {"tag123", "tag1"}}}), {1, 3}},
      {"other letter left out", F().tags({{"p", {"tag1"}}}), {5}},
      {"two keys: both required", F().tags({{"e", {x64}}, {"p", {y64}}}), {6}},
      {"an id sharing its first 16 hex digits", F().ids({idLike7}), {}},
      {"the id itself", F().ids({idLike7, hexId(7)}), {7}},
      {"ids: kind checked", F().ids({hexId(1)}).kinds({0}), {}},
      {"ids: author checked", F().ids({hexId(1)}).authors({kBob}), {}},
      {"ids: since checked", F().ids({hexId(1)}).since(101), {}},
      {"ids: until checked", F().ids({hexId(1)}).until(99), {}},
      {"ids: tags checked", F().ids({hexId(1)}).tags({{"t", {"tag12"}}}), {}},
      {"ids: everything matching", F().ids({hexId(1), hexId(2)}).kinds({1}).authors({kAlice}).since(100).until(100).tags({{"t", {"tag1"}}}), {1}},
      {"a kind equal in its low 16 bits", F().kinds({65537}), {}},
      {"authors and a kind equal in its low 16 bits", F().authors({kAlice}).kinds({65537}), {}},
      {"64-hex value in upper case", F().tags({{"e", {upper64}}}), {10}},
      {"64-hex value in lower case", F().tags({{"e", {x64}}}), {9, 7, 6}},
      {"address whose kind differs in its low byte", F().tags({{"a", {"30000:" + author + ":slug"}}}), {}},
      {"address identifier prefix", F().tags({{"a", {addr}}}), {11}},
      {"one event met by two scans", F().tags({{"t", {"x", "y"}}}), {16, 15, 14, 13}},
      {"limit 3 over those", limited(F().tags({{"t", {"x", "y"}}}), 3), {16, 15, 14}},
      {"a member among 40 outsiders", F().authors(outsidersAndAMember), {17}},
      {"authors re-check tags", F().authors({kAlice, kBob}).tags({{"t", {"tag1"}}}), {1}},
      {"tags re-check kinds", F().kinds({30023}).tags({{"a", {addr, addr + "ger"}}}), {12, 11}},
      {"since and until", F().kinds({1}).since(400).until(420), {8, 7, 6}},
      {"until 0", F().until(0), {}},
      {"since -1", F().since(-1).kinds({30023}), {12, 11}},
      {"until -1", F().until(-1), {}},
      {"since above until", F().since(500).until(400), {}},
      {"a present, empty list matches nothing", F().ids({}), {}},
      {"author by its first 8 bytes only", F().authors({std::string(16, 'b') + std::string(48, '0')}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (uint64_t n : c.want) want.push_back(hexId(n));
    EXPECT_EQ(ids(query(c.filter)), want);
    // The live matcher agrees with the store, event by event (no two share a created_at).
    std::vector<std::string> live;
    for (const nostr::Event& e : newestFirst)
      if (nostr::matches(c.filter, e)) live.push_back(e.id);
    if (c.filter.limit == 0) {
      EXPECT_EQ(live, want);
    }
  }
}

// Tag conditions the index holds no entry for (a value over 100 bytes or empty, a longer
// key) are still answered: by another condition's scans, else by the kinds or created_at
// scan with the re-check.
TEST_F(Query, FindsWhatTheTagIndexCannotHold) {
  const std::string longValue(101, 'v');
  const std::string longAddr = "30023:" + std::string(64, 'e') + ":" + std::string(40, 'i');
  saveAll({
      makeEvent(1, 100, 1, {{"t", longValue}}),
      makeEvent(2, 200, 1, {{"t", ""}}),
      makeEvent(3, 300, 30023, {{"a", longAddr}}),
      makeEvent(4, 400, 1, {{"title", "x"}}),
      makeEvent(5, 500, 1, {{"t", longValue}, {"p", std::string(64, 'f')}}),
      makeEvent(6, 600, 1, {{"t", "x"}}),
  });
  struct Case {
    std::string_view name;
    nostr::Filter filter;
    std::vector<uint64_t> want;
  } cases[] = {
      {"value over 100 bytes", F().tags({{"t", {longValue}}}), {5, 1}},
      {"empty value", F().tags({{"t", {""}}}), {2}},
      {"address with a long identifier, with kinds", F().kinds({30023}).tags({{"a", {longAddr}}}), {3}},
      {"longer key", F().tags({{"title", {"x"}}}), {4}},
      {"found through the other condition", F().tags({{"t", {longValue}}, {"p", {std::string(64, 'f')}}}), {5}},
      {"an indexable value beside an unindexable one", F().tags({{"t", {longValue, "x"}}}), {6, 5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (uint64_t n : c.want) want.push_back(hexId(n));
    EXPECT_EQ(ids(query(c.filter)), want);
  }
}

// Events at the largest timestamp a record holds are found with and without until.
TEST_F(Query, LatestTimestamp) {
  save(makeEvent(1, 0xFFFFFFFF));
  save(makeEvent(2, 0xFFFFFFFE));
  EXPECT_EQ(ids(query(kinds({1}))), (std::vector<std::string>{hexId(1), hexId(2)}));
  EXPECT_EQ(ids(query(F().until(0xFFFFFFFF))), (std::vector<std::string>{hexId(1), hexId(2)}));
  EXPECT_EQ(ids(query(F().until(0xFFFFFFFE))), (std::vector<std::string>{hexId(2)}));
  EXPECT_EQ(ids(query(F().since(0xFFFFFFFF))), (std::vector<std::string>{hexId(1)}));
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
