// The (created_at, id) items a query stream gives for reconciliation, with their kinds or
// without: the same events, in the same order, as its full events, whether it reads them
// from the records' fixed fields or decodes them.
#include <gtest/gtest.h>

#include <chrono>

#include "nostr/json_write.h"
#include "nostr/negentropy.h"
#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::F;
using testing::makeEvent;
using testing::StoreTest;

TEST_F(StoreTest, ItemsAreThoseOfTheFullEvents) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  save(makeEvent(1, 100, 1));
  save(makeEvent(2, 200, 7, {{"e", std::string(64, 'a')}}));
  save(makeEvent(3, 200, 1, {{"t", "x"}, {"expiration", std::to_string(now - 10)}}));  // expired
  save(makeEvent(4, 300, 30023, {{"d", "a"}, {"expiration", std::to_string(now + 3600)}}));
  save(makeEvent(5, 400, 1, {{"expiration", "soon"}}));  // not a time: never expires
  save(makeEvent(6, 500, 1, {}, std::string(64, '3')));
  const nostr::Filter cases[] = {
      F(), F().kinds({1}), F().kinds({7, 30023}), F().since(200).until(400), F().until(99),
      F().authors({std::string(64, '3')}), F().tags({{"t", {"x"}}}), F().ids({testing::hexId(2)}),
  };
  for (const nostr::Filter& filter : cases) {
    SCOPED_TRACE(nostr::filterToJson(filter));
    std::vector<nostr::negentropy::Item> want, got, gotWithKinds;
    std::vector<int64_t> wantKinds, kinds;
    for (const nostr::Event& e : query(filter)) {
      want.push_back(nostr::negentropy::itemOf(e));
      wantKinds.push_back(e.kind);
    }
    auto stream = db_.QueryAllEvents(util::Context::background(), filter);
    ASSERT_TRUE(stream.ok());
    for (nostr::negentropy::Item item; (*stream)->nextItem(item);) got.push_back(item);
    EXPECT_EQ(got, want);
    stream = db_.QueryAllEvents(util::Context::background(), filter);
    ASSERT_TRUE(stream.ok());
    int64_t kind;
    for (nostr::negentropy::Item item; (*stream)->nextItemOfKind(item, kind);) {
      gotWithKinds.push_back(item);
      kinds.push_back(kind);
    }
    EXPECT_EQ(gotWithKinds, want);
    EXPECT_EQ(kinds, wantKinds);
  }
  EXPECT_EQ(query(F()).size(), 5u) << "the expired event is passed over";
}

}  // namespace
}  // namespace tiervale::notehold
