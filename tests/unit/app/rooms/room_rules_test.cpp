// The rooms' rules as pure functions: who may do what in a room (one table), what each
// moderation event changes, and the stored form of a room.
#include "app/rooms/room_rules.h"

#include <gtest/gtest.h>

#include "nostr/crypto.h"
#include "signed_event.h"

namespace tiervale::app {
namespace {

using ::tiervale::testing::signedEvent;

// The tree: root -> inviter -> member; stranger is no member at all.
class RoomRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (nostr::KeyPair* k : {&root_, &admin_, &moderator_, &member_, &inviter_, &other_, &stranger_})
      *k = nostr::generateKeyPair();
    room_.id = "hall";
    room_.members = {{admin_.publicHex, {"admin"}},
                     {moderator_.publicHex, {"moderator"}},
                     {member_.publicHex, {}},
                     {other_.publicHex, {}}};
    judge_.root = root_.publicHex;
    judge_.isCommunityMember = [this](const std::string& k) { return k != stranger_.publicHex; };
    judge_.treeAuthority = [this](const std::string& actor, const std::string& target) {
      if (actor == target) return false;
      return actor == root_.publicHex || (actor == inviter_.publicHex && target == member_.publicHex);
    };
  }

  nostr::Event ev(const nostr::KeyPair& by, int64_t kind, nostr::Tags tags, std::string room = "hall") {
    tags.insert(tags.begin(), {"h", room});
    return signedEvent(by, kind, "", std::move(tags), 1700000000);
  }
  nostr::Event post(const nostr::KeyPair& by) { return ev(by, 9, {}); }

  nostr::KeyPair root_, admin_, moderator_, member_, inviter_, other_, stranger_;
  Room room_;
  RoomJudge judge_;
};

TEST_F(RoomRulesTest, RoleTable) {
  const nostr::Event byMember = post(member_), byAdmin = post(admin_);
  nostr::Event elsewhere = ev(member_, 9, {}, "other");
  struct Case {
    std::string_view name;
    const nostr::KeyPair* actor;
    int64_t kind;
    nostr::Tags tags;
    std::optional<nostr::Event> target;
    std::string_view refusal;  // "" allowed, else the refusal's beginning
  };
  const std::string m = member_.publicHex, a = admin_.publicHex;
  const Case cases[] = {
      {"admin edits", &admin_, kEditMetadataKind, {{"name", "Hall"}}, {}, ""},
      {"moderator edits", &moderator_, kEditMetadataKind, {{"name", "Hall"}}, {}, "restricted: only an admin"},
      {"root edits any room", &root_, kEditMetadataKind, {{"name", "Hall"}}, {}, ""},
      {"admin puts a moderator", &admin_, kPutUserKind, {{"p", m, "moderator"}}, {}, ""},
      {"moderator puts", &moderator_, kPutUserKind, {{"p", m}}, {}, "restricted: only an admin"},
      {"put of an outsider", &admin_, kPutUserKind, {{"p", stranger_.publicHex}}, {}, "restricted: only members of this community"},
      {"unknown role", &admin_, kPutUserKind, {{"p", m, "owner"}}, {}, "invalid: unknown role 'owner'"},
      {"put without p", &admin_, kPutUserKind, {}, {}, "invalid:"},
      {"moderator removes a member", &moderator_, kRemoveUserKind, {{"p", m}}, {}, ""},
      {"moderator removes an admin", &moderator_, kRemoveUserKind, {{"p", a}}, {}, "restricted:"},
      {"member removes a member", &other_, kRemoveUserKind, {{"p", m}}, {}, "restricted:"},
      {"inviter removes its invitee", &inviter_, kRemoveUserKind, {{"p", m}}, {}, ""},
      {"inviter removes another", &inviter_, kRemoveUserKind, {{"p", other_.publicHex}}, {}, "restricted:"},
      {"root removes an admin", &root_, kRemoveUserKind, {{"p", a}}, {}, ""},
      {"remove of a non-member", &admin_, kRemoveUserKind, {{"p", inviter_.publicHex}}, {}, "invalid: that key is not a member"},
      {"moderator deletes", &moderator_, kDeleteEventKind, {{"e", byMember.id}}, byMember, ""},
      {"inviter deletes its invitee's", &inviter_, kDeleteEventKind, {{"e", byMember.id}}, byMember, ""},
      {"inviter deletes an admin's", &inviter_, kDeleteEventKind, {{"e", byAdmin.id}}, byAdmin, "restricted:"},
      {"member deletes its own", &member_, kDeleteEventKind, {{"e", byMember.id}}, byMember, "restricted:"},
      {"delete of a missing event", &admin_, kDeleteEventKind, {{"e", byMember.id}}, std::nullopt, "invalid: there is no such event"},
      {"delete of another room's", &admin_, kDeleteEventKind, {{"e", elsewhere.id}}, elsewhere, "invalid: that event is not in this room"},
      {"admin deletes the room", &admin_, kDeleteRoomKind, {}, {}, ""},
      {"moderator deletes the room", &moderator_, kDeleteRoomKind, {}, {}, "restricted:"},
      {"admin makes a code", &admin_, kCreateInviteKind, {{"code", "c1"}}, {}, ""},
      {"moderator makes a code", &moderator_, kCreateInviteKind, {{"code", "c1"}}, {}, "restricted:"},
      {"code with bad uses", &admin_, kCreateInviteKind, {{"code", "c1"}, {"uses", "0"}}, {}, "invalid: uses"},
      {"creating an existing room", &member_, kCreateRoomKind, {}, {}, "duplicate:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> refusal = checkModeration(&room_, ev(*c.actor, c.kind, c.tags), judge_, c.target);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
  }
}

TEST_F(RoomRulesTest, CreationFollowsTheSettingAndTheIdRule) {
  EXPECT_EQ(checkModeration(nullptr, ev(member_, kCreateRoomKind, {}, "new-room_1"), judge_, {}), std::nullopt);
  EXPECT_TRUE(checkModeration(nullptr, ev(member_, kCreateRoomKind, {}, "New"), judge_, {})->starts_with("invalid: a room id"));
  EXPECT_TRUE(checkModeration(nullptr, ev(member_, kCreateRoomKind, {}, std::string(65, 'a')), judge_, {}).has_value());
  EXPECT_EQ(*checkModeration(nullptr, ev(admin_, kEditMetadataKind, {}, "none"), judge_, {}), "invalid: there is no room with this id");
  judge_.onlyRootCreates = true;
  EXPECT_TRUE(checkModeration(nullptr, ev(member_, kCreateRoomKind, {}, "x"), judge_, {})->starts_with("restricted:"));
  EXPECT_EQ(checkModeration(nullptr, ev(root_, kCreateRoomKind, {}, "x"), judge_, {}), std::nullopt);
}

TEST_F(RoomRulesTest, EffectsOfTheModerationEvents) {
  std::optional<Room> room;
  applyModeration(room, ev(admin_, kCreateRoomKind, {{"name", "Hall"}, {"closed"}}));
  ASSERT_TRUE(room);
  EXPECT_EQ(room->name, "Hall");
  EXPECT_TRUE(room->closed);
  EXPECT_TRUE(room->hasRole(admin_.publicHex, kRoleAdmin));

  // An edit states the flags whole; text fields left out stay.
  applyModeration(room, ev(admin_, kEditMetadataKind, {{"about", "a place"}, {"private"}}));
  EXPECT_TRUE(room->isPrivate);
  EXPECT_FALSE(room->closed);
  EXPECT_EQ(room->name, "Hall");
  EXPECT_EQ(room->about, "a place");
  applyModeration(room, ev(admin_, kEditMetadataKind, {{"hidden"}}));
  EXPECT_FALSE(room->isPrivate);
  EXPECT_TRUE(room->hidden);

  // Roles change with a second put; a code is used up by the joins that name it.
  applyModeration(room, ev(admin_, kPutUserKind, {{"p", member_.publicHex}}));
  applyModeration(room, ev(admin_, kPutUserKind, {{"p", member_.publicHex, "moderator"}}));
  EXPECT_TRUE(room->hasRole(member_.publicHex, kRoleModerator));
  nostr::Event code = ev(admin_, kCreateInviteKind, {{"code", "two"}, {"uses", "2"}});
  applyModeration(room, code);
  ASSERT_EQ(room->codes.count(roomCodeHash("two")), 1u);
  for (const nostr::KeyPair* k : {&other_, &inviter_})
    applyModeration(room, ev(root_, kPutUserKind, {{"p", k->publicHex}, {std::string(kCodeUsedTag), code.id}}));
  EXPECT_TRUE(room->codes.empty());
  EXPECT_TRUE(room->isMember(inviter_.publicHex));

  applyModeration(room, ev(admin_, kRemoveUserKind, {{"p", member_.publicHex}}));
  EXPECT_FALSE(room->isMember(member_.publicHex));
  applyModeration(room, ev(admin_, kDeleteRoomKind, {}));
  EXPECT_FALSE(room);
}

TEST_F(RoomRulesTest, StoredFormRoundTripsAndRefusesWhatItDidNotWrite) {
  Room r = room_;
  r.name = "Hall \"quoted\"";
  r.about = "about";
  r.isPrivate = r.closed = true;
  r.codes[roomCodeHash("c")] = {3, std::string(64, 'e')};
  r.stamp = 1700000123;
  auto back = decodeRoom("hall", encodeRoom(r));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->members, r.members);
  EXPECT_TRUE(back->isPrivate && back->closed && !back->hidden && !back->restricted);
  EXPECT_EQ(back->codes.at(roomCodeHash("c")).usesLeft, 3);
  EXPECT_EQ(back->stamp, r.stamp);
  for (std::string_view bad : {"", "{}", R"({"kind":2,"created_at":0,"pubkey":"","tags":[],"content":"","sig":""})",
                               R"({"kind":1,"created_at":0,"pubkey":"","tags":[["code","h","x","i"]],"content":"","sig":""})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeRoom("hall", bad).ok());
  }
}

TEST_F(RoomRulesTest, LatePublicationIsBounded) {
  nostr::Event e = post(member_);
  EXPECT_EQ(checkRoomDate(e, e.created_at + kRoomLateSeconds), std::nullopt);
  EXPECT_TRUE(checkRoomDate(e, e.created_at + kRoomLateSeconds + 1)->starts_with("invalid: too late"));
  EXPECT_TRUE(checkRoomDate(e, e.created_at - kRoomEarlySeconds - 1).has_value());
}

}  // namespace
}  // namespace tiervale::app
