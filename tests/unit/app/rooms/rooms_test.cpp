// Rooms over a real store and membership file: a room's state rebuilt from the stored
// moderation events alone, and the relay's state events stored again at load when a stop
// came between a change and their publication.
#include "app/rooms/rooms.h"

#include "app/rooms/room_events.h"

#include <gtest/gtest.h>

#include "app/web/web_fixture.h"
#include "util/unix_time.h"

namespace tiervale::app {
namespace {

using ::tiervale::testing::signedEvent;

class RoomsTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    for (nostr::KeyPair* k : {&alice_, &bob_, &carol_}) *k = nostr::generateKeyPair();
    loadMembers({{root_.publicHex, ""},
                 {alice_.publicHex, root_.publicHex},
                 {bob_.publicHex, alice_.publicHex},
                 {carol_.publicHex, root_.publicHex}});
    moderator_ = std::make_unique<Moderator>(moderator());
  }

  std::unique_ptr<Rooms> loaded() {
    auto rooms = std::make_unique<Rooms>(*moderator_, relayKey_, false, log_);
    util::Status st = rooms->load();
    EXPECT_TRUE(st.ok()) << st.message();
    return rooms;
  }
  relay::EventReply send(Rooms& rooms, const nostr::KeyPair& by, int64_t kind, nostr::Tags tags) {
    tags.insert(tags.begin(), {"h", "hall"});
    // Each a second apart, as a rebuild orders them by time.
    auto reply = rooms.answer(signedEvent(by, kind, "", std::move(tags), util::unixNow() - 100 + ++clock_));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(relay::EventReply{});
  }
  std::vector<nostr::Event> stateEvents() {
    nostr::Filter f;
    f.authors = std::vector<std::string>{relayKey_.publicHex};
    f.kinds = std::vector<int64_t>{kRoomMetadataKind, kRoomAdminsKind, kRoomMembersKind, kRoomRolesKind};
    auto stream = db_.QueryEvents(util::Context::background(), f);
    std::vector<nostr::Event> out;
    for (nostr::Event e; stream.ok() && (*stream)->next(e);) out.push_back(e);
    return out;
  }

  nostr::KeyPair alice_, bob_, carol_;
  std::unique_ptr<Moderator> moderator_;
  int64_t clock_ = 0;
};

TEST_F(RoomsTest, RebuiltFromTheStoredModerationEvents) {
  auto rooms = loaded();
  EXPECT_TRUE(send(*rooms, alice_, kCreateRoomKind, {{"name", "Hall"}, {"closed"}}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kCreateInviteKind, {{"code", "once"}}).accepted);
  EXPECT_TRUE(send(*rooms, bob_, kRoomJoinKind, {{"code", "once"}}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kPutUserKind, {{"p", bob_.publicHex, "moderator"}}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kPutUserKind, {{"p", carol_.publicHex}}).accepted);
  EXPECT_TRUE(send(*rooms, bob_, kRemoveUserKind, {{"p", carol_.publicHex}}).accepted);
  std::shared_ptr<const Room> before = rooms->find("hall");
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->codes.empty());

  // The table lost (a database rebuilt from an export): the events say it all again.
  rooms.reset();
  ASSERT_TRUE(db_.ReplaceRooms({}).ok());
  rooms = loaded();
  std::shared_ptr<const Room> after = rooms->find("hall");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->members, before->members);
  EXPECT_EQ(after->name, "Hall");
  EXPECT_TRUE(after->closed);
  EXPECT_TRUE(after->codes.empty()) << "the code was used";
  EXPECT_NE(logText().find("rooms: rebuilt from the stored moderation events"), std::string::npos);
  // The used code still admits nobody.
  EXPECT_EQ(send(*rooms, carol_, kRoomJoinKind, {{"code", "once"}}).message,
            "restricted: that invite code is not valid for this room");
}

TEST_F(RoomsTest, ReplayedInDateOrderWithoutTheRelaysStateEvents) {
  auto rooms = loaded();
  EXPECT_TRUE(send(*rooms, alice_, kCreateRoomKind, {{"name", "Hall"}}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kPutUserKind, {{"p", carol_.publicHex}}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kPutUserKind, {{"p", bob_.publicHex, "moderator"}}).accepted);
  EXPECT_TRUE(send(*rooms, bob_, kRemoveUserKind, {{"p", carol_.publicHex}}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kEditMetadataKind, {{"name", "Great hall"}, {"private"}}).accepted);
  std::shared_ptr<const Room> before = rooms->find("hall");
  rooms.reset();
  for (const nostr::Event& e : stateEvents()) ASSERT_TRUE(db_.DeleteEvent(util::Context::background(), e).ok());
  ASSERT_TRUE(db_.ReplaceRooms({}).ok());
  rooms = loaded();
  std::shared_ptr<const Room> after = rooms->find("hall");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->members, before->members);
  EXPECT_EQ(after->name, "Great hall");
  EXPECT_TRUE(after->isPrivate);
  EXPECT_EQ(stateEvents().size(), 4u) << "stored again";
}

TEST_F(RoomsTest, ABigRoomListsWhatFitsAndIsRebuiltWhole) {
  std::map<std::string, std::string> tree{{root_.publicHex, ""}, {alice_.publicHex, root_.publicHex}};
  nostr::Tags put;
  for (int i = 0; i < 800; i++) {
    std::string key = nostr::generateKeyPair().publicHex;
    tree[key] = root_.publicHex;
    put.push_back({"p", key});
  }
  loadMembers(tree);
  moderator_ = std::make_unique<Moderator>(moderator());
  auto rooms = loaded();
  EXPECT_TRUE(send(*rooms, alice_, kCreateRoomKind, {}).accepted);
  EXPECT_TRUE(send(*rooms, alice_, kPutUserKind, put).accepted);
  std::vector<nostr::Event> state = stateEvents();
  ASSERT_EQ(state.size(), 4u) << "every state event stored";
  for (const nostr::Event& e : state) {
    if (e.kind == kRoomMembersKind) {
      EXPECT_EQ(e.tags.size(), kMaxListedMembers + 1);  // and d
    }
  }

  rooms.reset();
  ASSERT_TRUE(db_.ReplaceRooms({}).ok());
  rooms = loaded();
  ASSERT_TRUE(rooms->find("hall"));
  EXPECT_EQ(rooms->find("hall")->members.size(), 801u);
  EXPECT_TRUE(rooms->find("hall")->hasRole(alice_.publicHex, kRoleAdmin));
}

TEST_F(RoomsTest, StateEventsMissingAfterAStopAreStoredAtLoad) {
  auto rooms = loaded();
  EXPECT_TRUE(send(*rooms, alice_, kCreateRoomKind, {}).accepted);
  EXPECT_TRUE(send(*rooms, bob_, kRoomJoinKind, {}).accepted);
  std::vector<nostr::Event> published = stateEvents();
  ASSERT_EQ(published.size(), 4u);
  // As if the relay stopped before the last set reached the store.
  for (const nostr::Event& e : published)
    if (e.kind == kRoomMembersKind) {
      ASSERT_TRUE(db_.DeleteEvent(util::Context::background(), e).ok());
    }
  rooms.reset();
  rooms = loaded();
  std::vector<nostr::Event> again = stateEvents();
  ASSERT_EQ(again.size(), 4u);
  auto members = std::find_if(again.begin(), again.end(), [](const nostr::Event& e) { return e.kind == kRoomMembersKind; });
  EXPECT_EQ(members->tags.size(), 3u);  // d and two members
  // Nothing to do at the next load.
  rooms.reset();
  rooms = loaded();
  EXPECT_EQ(stateEvents(), again);
}

}  // namespace
}  // namespace tiervale::app
