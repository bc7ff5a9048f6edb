// Rooms on the relay framework: the answer hook of room requests and moderation events,
// the event rule of events sent to a room, and who may read a room's events.
//
// Thread-safety: the hooks and rules run on the relay's workers, any number at once.
#pragma once

#include "app/rooms/rooms.h"
#include "relay/relay_config.h"

namespace tiervale::app {

// Events with an "h" tag (those the answer hook takes aside): the room must exist
// ("invalid: there is no room with this id"), a restricted room takes only its members'
// ("restricted: only members of this room may post in it"), and the date must be within
// kRoomLateSeconds in the past ("invalid: too late for a room: ...") and
// kRoomEarlySeconds in the future. "previous" tags are taken as they are, not checked.
relay::EventRule rejectRoomEvents(const Rooms& rooms);

// The answer hook of Rooms::answer.
relay::AnswerHook roomRequestHook(Rooms& rooms);

// Installs the hook, the rule (appended to the event rules), the read rules and NIP 29 in
// the information document.
void installRooms(relay::RelayConfig& config, Rooms& rooms);

}  // namespace tiervale::app
