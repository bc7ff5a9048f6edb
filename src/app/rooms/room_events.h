// The events the relay signs with its own key about a room: its metadata (39000), admins
// with their roles (39001), members (39002) and the roles it gives (39003), addressable
// with d = the room's id and dated with the room's stamp; and the 9000 and 9001 it
// publishes itself when a member joins, leaves or leaves the community. Pure builders.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/membership/relay_key.h"
#include "app/rooms/room_state.h"
#include "nostr/event.h"

namespace tiervale::app {

// The most members a 39001 or 39002 lists: a stored event's tags take at most 64 KiB. A
// bigger room's 39002 lists the first kMaxListedMembers by key, and says no more.
inline constexpr size_t kMaxListedMembers = 700;

// 39000, 39001, 39002 and 39003 of the room, in that order.
std::vector<nostr::Event> roomStateEvents(const RelayKey& key, const Room& room);

// The room that a set of the relay's state events of one room says: metadata and flags
// from the 39000, members from the 39002, roles from the 39001 (id, codes and stamp left
// to the caller); nullopt without a 39000. Events of other kinds or rooms are passed over.
// partial is set when the 39002 lists kMaxListedMembers, so may have left members out.
std::optional<Room> roomFromStateEvents(const std::string& id, const std::vector<nostr::Event>& events,
                                       bool* partial = nullptr);

// The relay's 9000 (no roles; with ["code-used", madeBy] when madeBy is not empty) and
// 9001 for member, dated now.
nostr::Event relayPutUser(const RelayKey& key, const std::string& roomId, const std::string& member,
                          const std::string& codeMadeBy, int64_t now);
nostr::Event relayRemoveUser(const RelayKey& key, const std::string& roomId, const std::string& member,
                             int64_t now);

}  // namespace tiervale::app
