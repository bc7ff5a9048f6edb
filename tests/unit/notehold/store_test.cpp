// RelayWrapper over a real store: QuerySync, and Publish with the store's replaceable
// rules.
#include "notehold/store.h"

#include <gtest/gtest.h>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::hexId;
using testing::ids;
using testing::makeEvent;

const util::Context kBg = util::Context::background();

// relay_ is built with a pointer to db_ before SetUp opens the store. That works because db_
// belongs to the base class and so exists first, and no call goes through the relay until the test
// body runs.
class Publish : public testing::StoreTest {
 protected:
  // Returns ids in the order of the query, newest first, so the expected lists below are ordered
  // by falling created_at and not by id.
  std::vector<std::string> stored(int64_t kind) {
    nostr::Filter f;
    f.kinds = std::vector<int64_t>{kind};
    return ids(query(f));
  }
  RelayWrapper relay_{&db_};
};

TEST_F(Publish, EphemeralStoresNothing) {
  // Kinds from 20000 to 29999 are ephemeral: publishing one succeeds, though nothing is written.
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 20001)));
  EXPECT_TRUE(query({}).empty());
}

TEST_F(Publish, Replaceable) {
  struct Case {
    std::string_view name;
    uint64_t storedId;
    int64_t storedAt;
    uint64_t newId;
    int64_t newAt;
    std::vector<uint64_t> after;  // newest first
  };
  const Case cases[] = {
      {"older stored version is replaced", 5, 100, 6, 200, {6}},
      {"newer stored version stays alone", 5, 300, 6, 200, {5}},
      {"tie: greater stored id is replaced", 7, 100, 6, 100, {6}},
      {"tie: lower stored id stays alone", 5, 100, 6, 100, {5}},
  };
  // 0 and 3 are replaceable as single kinds and 10002 as part of the range from 10000 to 19999, so
  // both ways of being replaceable are covered.
  for (int64_t kind : {0, 3, 10002}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << kind << " " << c.name);
      testing::TempDir dir;
      LMDBBackend db;
      db.Path = dir.path() + "/db";
      ASSERT_OK(db.Init());
      RelayWrapper relay{&db};
      ASSERT_OK(relay.Publish(kBg, makeEvent(c.storedId, c.storedAt, kind)));
      Status s = relay.Publish(kBg, makeEvent(c.newId, c.newAt, kind));
      // The newest survivor tells which result to expect: if it is the new event, Publish
      // succeeded, otherwise the stored version won and the new one was refused.
      if (c.after[0] == c.newId) {
        ASSERT_OK(s);
      } else {
        // The message gets a prefix, but the error can still be recognised as ErrReplaced, so
        // callers need not compare text.
        EXPECT_TRUE(s.is(ErrReplaced));
        EXPECT_EQ(s.message(), "failed to save: replaced: have newer event");
      }
      nostr::Filter f;
      f.kinds = std::vector<int64_t>{kind};
      auto got = relay.QuerySync(kBg, f);
      ASSERT_OK(got.status());
      std::vector<std::string> want;
      for (uint64_t n : c.after) want.push_back(hexId(n));
      EXPECT_EQ(ids(*got), want);
    }
  }
}

TEST_F(Publish, OtherAuthorsAndKindsAreNotTouched) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 0, {}, std::string(64, 'a'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 100, 3, {}, std::string(64, 'b'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(3, 200, 0, {}, std::string(64, 'b'))));
  // Event 3 is newer than both others but shares only its kind with event 1 and only its author
  // with event 2. A slot takes both to match.
  EXPECT_EQ(stored(0), (std::vector<std::string>{hexId(3), hexId(1)}));
  EXPECT_EQ(stored(3), (std::vector<std::string>{hexId(2)}));
}

// A key sent in upper case is stored as bytes and comes back in lower case: its
// replaceable versions are still one slot, and the one before is replaced.
TEST_F(Publish, KeyInUpperCaseReplacesItsStoredVersion) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 0, {}, std::string(64, 'A'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 200, 0, {}, std::string(64, 'A'))));
  // The same again for an addressable kind, whose slot also includes the "d" value.
  ASSERT_OK(relay_.Publish(kBg, makeEvent(3, 300, 30023, {{"d", "x"}}, std::string(64, 'A'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(4, 400, 30023, {{"d", "x"}}, std::string(64, 'A'))));
  EXPECT_EQ(stored(0), (std::vector<std::string>{hexId(2)}));
  EXPECT_EQ(stored(30023), (std::vector<std::string>{hexId(4)}));
}

TEST_F(Publish, ParameterizedReplaceable) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 30023, {{"d", "a"}})));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 100, 30023, {{"d", "b"}})));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(3, 200, 30023, {{"d", "a"}})));
  // Event 3 replaces event 1, which has the same "d" value. Event 2 stays, although it is just as
  // old as event 1.
  EXPECT_EQ(stored(30023), (std::vector<std::string>{hexId(3), hexId(2)}));

  // No "d" tag, or a "d" tag of one element: saved without replacing.
  ASSERT_OK(relay_.Publish(kBg, makeEvent(4, 300, 30023)));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(5, 400, 30023, {{"d"}})));
  // Events 2 and 3 from above, and both new ones: 5 is newer than 4 but replaces nothing, since
  // neither names a slot.
  EXPECT_EQ(stored(30023).size(), 4u);

  // An empty identifier still names a slot.
  ASSERT_OK(relay_.Publish(kBg, makeEvent(6, 500, 30001, {{"d", ""}})));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(7, 600, 30001, {{"d", ""}})));
  EXPECT_EQ(stored(30001), (std::vector<std::string>{hexId(7)}));
}

// SaveEvent returns ErrDupEvent for a stored event. Publish turns that into success, so sending an
// event again does no harm, and the event is still stored once.
TEST_F(Publish, DuplicateCountsAsSuccess) {
  nostr::Event e = makeEvent(1, 100, 1);
  ASSERT_OK(relay_.Publish(kBg, e));
  ASSERT_OK(relay_.Publish(kBg, e));
  EXPECT_EQ(query({}).size(), 1u);
}

TEST_F(Publish, ErrorsAreWrapped) {
  nostr::Event bad = makeEvent(1, 100, 1);
  bad.content.assign(65536, 'c');
  EXPECT_EQ(relay_.Publish(kBg, bad).message(), "failed to save: content is too large: 65536, max is 65535");
}

TEST_F(Publish, QuerySync) {
  // created_at equals the number in the id, so the newest-first result is 3, 2, 1.
  for (uint64_t n = 1; n <= 3; n++) save(makeEvent(n, n));
  nostr::Filter f;
  auto all = relay_.QuerySync(kBg, f);
  ASSERT_OK(all.status());
  EXPECT_EQ(ids(*all), (std::vector<std::string>{hexId(3), hexId(2), hexId(1)}));
  f.limit = int64_t{1} << 50;  // room is not made for it
  auto huge = relay_.QuerySync(kBg, f);
  ASSERT_OK(huge.status());
  EXPECT_EQ(huge->size(), 3u);
  f.ids = std::vector<std::string>{"abc"};
  auto bad = relay_.QuerySync(kBg, f);
  // The id is rejected when the query is set up. QuerySync passes the error on with its own prefix
  // instead of returning an empty list, which would look like no match.
  EXPECT_EQ(bad.status().message(), "failed to query: invalid id 'abc'");
}

}  // namespace
}  // namespace tiervale::notehold
