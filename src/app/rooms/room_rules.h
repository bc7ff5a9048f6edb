// What each room event may do and what it changes: the checks of the moderation events
// against the sender's roles and the tree's authority, and their effect on a room. Pure:
// the effects are also how the state is rebuilt from the stored moderation events.
//
// Roles: an admin edits the metadata, puts and removes members and gives roles, deletes
// events, makes invite codes and deletes the room; a moderator deletes events and removes
// members that are not admins. Above every room stand the root (admin everywhere) and the
// tree: an ancestor of a member may remove that member from any room and delete that
// member's events in any room, whatever the room's roles say. Only community members are
// room members.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/rooms/room_state.h"
#include "nostr/event.h"

namespace tiervale::app {

inline constexpr int64_t kPutUserKind = 9000;
inline constexpr int64_t kRemoveUserKind = 9001;
inline constexpr int64_t kEditMetadataKind = 9002;
inline constexpr int64_t kDeleteEventKind = 9005;
inline constexpr int64_t kCreateRoomKind = 9007;
inline constexpr int64_t kDeleteRoomKind = 9008;
inline constexpr int64_t kCreateInviteKind = 9009;
inline constexpr int64_t kRoomJoinKind = 9021;
inline constexpr int64_t kRoomLeaveKind = 9022;
inline constexpr int64_t kRoomMetadataKind = 39000;
inline constexpr int64_t kRoomAdminsKind = 39001;
inline constexpr int64_t kRoomMembersKind = 39002;
inline constexpr int64_t kRoomRolesKind = 39003;

// 9000, 9001, 9002, 9005, 9007, 9008, 9009.
bool isRoomModerationKind(int64_t kind);
// 39000 to 39003: signed by the relay alone.
constexpr bool isRoomStateKind(int64_t kind) { return kind >= kRoomMetadataKind && kind <= kRoomRolesKind; }

// An invite code's uses: ["uses", "<n>"] on a 9009, 1 to kMaxCodeUses; 1 without it.
inline constexpr int64_t kMaxCodeUses = 100000;

// The tag the relay's 9000 carries when a join used a code: the id of the 9009 that
// made the code, so that a rebuild counts the use without the code itself being shown.
inline constexpr std::string_view kCodeUsedTag = "code-used";

// How far in the past an event sent to a room may be dated: older ones are late
// publication, refused (a replay out of context); and how far in the future.
inline constexpr int64_t kRoomLateSeconds = 3600;
inline constexpr int64_t kRoomEarlySeconds = 600;
// The refusal of an event sent to a room dated outside those bounds of now.
std::optional<std::string> checkRoomDate(const nostr::Event& e, int64_t now);

// The value of the event's first "h" tag; "" when it has none.
std::string roomIdOf(const nostr::Event& event);

// What the checks ask of the community.
struct RoomJudge {
  std::function<bool(const std::string& key)> isCommunityMember;
  // The tree's authority: actor is the root or an ancestor of target (never target itself).
  std::function<bool(const std::string& actor, const std::string& target)> treeAuthority;
  std::string root;  // RELAY_PUBKEY
  bool onlyRootCreates = false;
};

// Whether the moderation event e may act on room (null: no room has its id). target: for
// a 9005, the stored event it names, if any. nullopt: allowed; otherwise the refusal,
// prefixed ("restricted: ...", "invalid: ...", "duplicate: ...").
std::optional<std::string> checkModeration(const Room* room, const nostr::Event& e, const RoomJudge& judge,
                                           const std::optional<nostr::Event>& target);

// The effect of a moderation event on room (nullopt: none has its id; a 9008 leaves
// nullopt), without any check. A 9005 changes nothing here (its target is deleted by the
// caller). A 9000 of the relay with a kCodeUsedTag uses that code once.
void applyModeration(std::optional<Room>& room, const nostr::Event& e);

}  // namespace tiervale::app
