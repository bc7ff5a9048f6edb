// Rooms on the relay framework: the answer hook of room requests and moderation events,
// the event rule of events sent to a room, and who may read a room's events.
//
// Thread-safety: the hooks and rules run on the relay's workers, any number at once.
#pragma once

#include "app/membership/member_readers.h"
#include "app/rooms/rooms.h"
#include "relay/relay_config.h"

namespace tiervale::app {

// Events with an "h" tag (those the answer hook takes aside): the room must exist
// ("invalid: there is no room with this id"), a restricted room takes only its members'
// and the root's ("restricted: only members of this room may post in it"), and the date must be within
// kRoomLateSeconds in the past ("invalid: too late for a room: ...") and
// kRoomEarlySeconds in the future. "previous" tags are taken as they are, not checked.
relay::EventRule rejectRoomEvents(const Rooms& rooms);

// Who reads what of a room: a private room's events (those with its "h" tag) and a hidden
// room's 39000-39003 and moderation events reach only its members, the root and the replica keys (readers'
// isReplicaKey), an invite code (9009) only the room's admins, the root and those keys; a
// reader that has not authenticated reads none of them.
relay::EventAudience roomAudience(const Rooms& rooms, const MemberReaders& readers);
// A filter that names a private room in "#h", or a hidden one in "#d" while it may match
// room state, is refused to a reader who is no member of it: "auth-required: this room is
// for its members only" before AUTH, "restricted: this room is for its members only"
// after.
relay::ReaderFilterRule refuseRoomFiltersToOutsiders(const Rooms& rooms, const MemberReaders& readers);

// The answer hook of Rooms::answer.
relay::AnswerHook roomRequestHook(Rooms& rooms);

// The two read rules alone: what a read replica installs, its rooms following the primary.
void installRoomReading(relay::RelayConfig& config, const Rooms& rooms, const MemberReaders& readers);
// Installs the hook, the rule (appended to the event rules), the read rules and NIP 29 in
// the information document.
void installRooms(relay::RelayConfig& config, Rooms& rooms, const MemberReaders& readers);

}  // namespace tiervale::app
