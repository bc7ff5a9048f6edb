// Properties every event the reader accepts must have, shared by the targets that read
// events: written as JSON (bare, with its extra members, and inside the relay's EVENT
// frame) it reads back as the same event, and its id serialisation is a JSON array of the
// same fields.
#pragma once

#include <string_view>

#include "nostr/event.h"
#include "util/status.h"

void checkAcceptedEvent(const tiervale::nostr::Event& event);

// An event as a subscription to another relay receives it: the input is that relay's
// message (["EVENT", id, {...}]), read as the connection reads it, then the event as the
// subscription reads it. Input that is no EVENT message is read as the event itself, so
// bare events serve as seeds too.
tiervale::util::Result<tiervale::nostr::Event> readFetchedEvent(std::string_view input);
