// Room rows: written in the transaction of the event they come with and only when it is
// stored, replaced whole, and kept across a reopen.
#include "notehold/room_rows.h"

#include <gtest/gtest.h>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::makeEvent;

class RoomRowsTest : public testing::StoreTest {
 protected:
  std::vector<RoomRow> rows() {
    auto got = db_.ListRooms();
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::vector<RoomRow>{};
  }
};

TEST_F(RoomRowsTest, WrittenOnlyWithAStoredEvent) {
  ASSERT_OK(db_.SaveEventWithRooms(makeEvent(1, 100), {{"garden", "v1"}, {"den", "v1"}}));
  EXPECT_EQ(rows(), (std::vector<RoomRow>{{"den", "v1"}, {"garden", "v1"}}));

  // The same event again is a duplicate: its rows go nowhere.
  EXPECT_TRUE(db_.SaveEventWithRooms(makeEvent(1, 100), {{"garden", "v2"}}).is(ErrDupEvent));
  // So is a banned one.
  Ban ban;
  ban.value = testing::hexId(2);
  ASSERT_OK(db_.PutBan(ban, 10));
  EXPECT_TRUE(db_.SaveEventWithRooms(makeEvent(2, 100), {{"garden", "v2"}}).is(ErrBannedEvent));
  // A bad id refuses the whole save, the event included.
  Status bad = db_.SaveEventWithRooms(makeEvent(3, 100), {{"garden", "v3"}, {std::string(65, 'x'), "v"}});
  EXPECT_TRUE(bad.message().starts_with("invalid room row")) << bad.message();
  EXPECT_TRUE(query(testing::F().ids({testing::hexId(3)})).empty());
  EXPECT_EQ(rows(), (std::vector<RoomRow>{{"den", "v1"}, {"garden", "v1"}}));

  // An empty value removes the row.
  ASSERT_OK(db_.SaveEventWithRooms(makeEvent(4, 100), {{"den", ""}, {"garden", "v4"}}));
  EXPECT_EQ(rows(), (std::vector<RoomRow>{{"garden", "v4"}}));
}

TEST_F(RoomRowsTest, ReplacedWholeAndKeptAcrossReopen) {
  ASSERT_OK(db_.SaveEventWithRooms(makeEvent(1, 100), {{"a", "1"}, {"b", "1"}}));
  ASSERT_OK(db_.ReplaceRooms({{"c", "3"}}));
  EXPECT_EQ(rows(), (std::vector<RoomRow>{{"c", "3"}}));
  db_.Close();
  LMDBBackend again;
  again.Path = db_.Path;
  ASSERT_OK(again.Init());
  auto kept = again.ListRooms();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, (std::vector<RoomRow>{{"c", "3"}}));
}

}  // namespace
}  // namespace tiervale::notehold
