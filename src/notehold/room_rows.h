// Room rows: the application's state of each room, kept in the database itself (the table
// "rooms") beside the events, so that a change to a room and the event that makes it are
// committed in one write transaction: a crash keeps both or neither. The store does not
// read the values; their format is the application's.
#pragma once

#include <string>

namespace tiervale::notehold {

// At most kMaxRoomIdBytes of id; the value is opaque (empty: remove the row).
struct RoomRow {
  std::string id;
  std::string value;
  bool operator==(const RoomRow&) const = default;
};

inline constexpr size_t kMaxRoomIdBytes = 64;

}  // namespace tiervale::notehold
