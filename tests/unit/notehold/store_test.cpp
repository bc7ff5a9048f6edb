// RelayWrapper over a real store: QuerySync and the replaceable rules of Publish.
#include "notehold/store.h"

#include <gtest/gtest.h>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::hexId;
using testing::ids;
using testing::makeEvent;

const util::Context kBg = util::Context::background();

class Publish : public testing::StoreTest {
 protected:
  std::vector<std::string> stored(int64_t kind) {
    nostr::Filter f;
    f.kinds = std::vector<int64_t>{kind};
    return ids(query(f));
  }
  RelayWrapper relay_{&db_};
};

TEST_F(Publish, EphemeralStoresNothing) {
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
      {"newer stored version stays, both kept", 5, 300, 6, 200, {5, 6}},
      {"tie: greater stored id is replaced", 7, 100, 6, 100, {6}},
      {"tie: lower stored id stays", 5, 100, 6, 100, {6, 5}},
  };
  for (int64_t kind : {0, 3, 10002}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << kind << " " << c.name);
      testing::TempDir dir;
      LMDBBackend db;
      db.Path = dir.path() + "/db";
      ASSERT_OK(db.Init());
      RelayWrapper relay{&db};
      ASSERT_OK(relay.Publish(kBg, makeEvent(c.storedId, c.storedAt, kind)));
      ASSERT_OK(relay.Publish(kBg, makeEvent(c.newId, c.newAt, kind)));
      nostr::Filter f;
      f.kinds = std::vector<int64_t>{kind};
      auto got = relay.QuerySync(kBg, f);
      ASSERT_OK(got.status());
      std::vector<std::string> want;
      for (uint64_t n : c.after) want.push_back(hexId(n));
      auto gotIds = ids(*got);
      if (c.storedAt == c.newAt) {  // equal created_at: either order
        std::sort(want.begin(), want.end());
        std::sort(gotIds.begin(), gotIds.end());
      }
      EXPECT_EQ(gotIds, want);
    }
  }
}

TEST_F(Publish, OtherAuthorsAndKindsAreNotTouched) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 0, {}, std::string(64, 'a'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 100, 3, {}, std::string(64, 'b'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(3, 200, 0, {}, std::string(64, 'b'))));
  EXPECT_EQ(stored(0), (std::vector<std::string>{hexId(3), hexId(1)}));
  EXPECT_EQ(stored(3), (std::vector<std::string>{hexId(2)}));
}

// A key sent in upper case is stored as bytes and comes back in lower case: its
// replaceable versions are still one slot, and the one before is replaced.
TEST_F(Publish, KeyInUpperCaseReplacesItsStoredVersion) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 0, {}, std::string(64, 'A'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 200, 0, {}, std::string(64, 'A'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(3, 300, 30023, {{"d", "x"}}, std::string(64, 'A'))));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(4, 400, 30023, {{"d", "x"}}, std::string(64, 'A'))));
  EXPECT_EQ(stored(0), (std::vector<std::string>{hexId(2)}));
  EXPECT_EQ(stored(30023), (std::vector<std::string>{hexId(4)}));
}

TEST_F(Publish, ParameterizedReplaceable) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 30023, {{"d", "a"}})));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 100, 30023, {{"d", "b"}})));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(3, 200, 30023, {{"d", "a"}})));
  EXPECT_EQ(stored(30023), (std::vector<std::string>{hexId(3), hexId(2)}));

  // No "d" tag, or a "d" tag of one element: saved without replacing.
  ASSERT_OK(relay_.Publish(kBg, makeEvent(4, 300, 30023)));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(5, 400, 30023, {{"d"}})));
  EXPECT_EQ(stored(30023).size(), 4u);

  // An empty identifier still names a slot.
  ASSERT_OK(relay_.Publish(kBg, makeEvent(6, 500, 30001, {{"d", ""}})));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(7, 600, 30001, {{"d", ""}})));
  EXPECT_EQ(stored(30001), (std::vector<std::string>{hexId(7)}));
}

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
  nostr::Event badKey = makeEvent(2, 100, 0, {}, "not a key");
  EXPECT_EQ(relay_.Publish(kBg, badKey).message(),
            "failed to query before replacing: invalid pubkey 'not a key'");
  badKey.kind = 30000;
  badKey.tags = {{"d", "x"}};
  EXPECT_EQ(relay_.Publish(kBg, badKey).message(),
            "failed to query before parameterized replacing: invalid pubkey 'not a key'");
}

// A store whose deletes fail, to see Publish's wrapping and that nothing is saved then.
class FailingDeletes final : public Store {
 public:
  explicit FailingDeletes(Store& inner) : inner_(inner) {}
  void Close() override {}
  Status Init() override { return {}; }
  Status DeleteEvent(const Context&, const nostr::Event&) override { return kFailure; }
  Result<std::unique_ptr<EventStream>> QueryEvents(const Context& c, const nostr::Filter& f) override {
    return inner_.QueryEvents(c, f);
  }
  Status SaveEvent(const Context& c, const nostr::Event& e) override { return inner_.SaveEvent(c, e); }
  const Status kFailure = Status::error("disk on fire");

 private:
  Store& inner_;
};

TEST_F(Publish, DeleteFailureSavesNothing) {
  ASSERT_OK(relay_.Publish(kBg, makeEvent(1, 100, 0)));
  ASSERT_OK(relay_.Publish(kBg, makeEvent(2, 100, 30000, {{"d", "x"}})));
  FailingDeletes failing(db_);
  RelayWrapper relay{&failing};
  Status s = relay.Publish(kBg, makeEvent(3, 200, 0));
  EXPECT_EQ(s.message(), "failed to delete event for replacing: disk on fire");
  EXPECT_TRUE(s.is(failing.kFailure));
  EXPECT_EQ(relay.Publish(kBg, makeEvent(4, 200, 30000, {{"d", "x"}})).message(),
            "failed to delete event for parameterized replacing: disk on fire");
  EXPECT_EQ(query({}).size(), 2u);
}

TEST_F(Publish, QuerySync) {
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
  EXPECT_EQ(bad.status().message(), "failed to query: invalid id 'abc'");
}

}  // namespace
}  // namespace tiervale::notehold
