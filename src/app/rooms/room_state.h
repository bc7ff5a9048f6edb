// A room (a NIP-29 group) as the relay keeps it: its metadata and flags, its members
// with their roles, its invite codes. Rows of the store's "rooms" table
// (notehold/room_rows.h) hold one each, encoded here.
//
// Stored format (changing it changes stored data): the JSON of an unsigned event whose
// kind is the format's version (1), created_at the room's stamp, and whose tags are
//   ["name", v] ["picture", v] ["about", v]        when not empty
//   ["private"] ["restricted"] ["hidden"] ["closed"] when set
//   ["p", key, role...]                            one per member
//   ["code", sha256 of the code (hex), uses left, id of the 9009 that made it]
// Codes are kept by their hash only, so the table does not hand out a way into a closed
// room.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleModerator = "moderator";

struct RoomCode {
  int64_t usesLeft = 1;
  std::string madeBy;  // id of the 9009 that made it
};

struct Room {
  std::string id;
  std::string name, picture, about;
  bool isPrivate = false;   // only room members read its events
  bool restricted = false;  // only room members post
  bool hidden = false;      // only room members see its metadata
  bool closed = false;      // join requests need a code
  std::map<std::string, std::vector<std::string>> members;  // key -> roles (maybe none)
  std::map<std::string, RoomCode> codes;                      // sha256 hex -> code
  // created_at of the relay's latest room events about it: each new set is dated later,
  // so that it replaces the one before even within a second.
  int64_t stamp = 0;

  bool isMember(const std::string& key) const { return members.count(key) > 0; }
  bool hasRole(const std::string& key, std::string_view role) const;
};

// The id rule: 1 to 64 characters of a-z, 0-9, '-' and '_'.
bool isValidRoomId(std::string_view id);
inline constexpr std::string_view kRoomIdRule = "a room id is 1 to 64 characters of a-z, 0-9, - and _";

// Whether role is one the relay gives (admin, moderator).
bool isKnownRole(std::string_view role);

// SHA-256 of an invite code, as 64 lower-case hex digits.
std::string roomCodeHash(std::string_view code);

std::string encodeRoom(const Room& room);
// Errors: "room <id>: ..." for a value that is not the format above.
util::Result<Room> decodeRoom(std::string_view id, std::string_view value);

}  // namespace tiervale::app
