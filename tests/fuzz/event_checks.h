// Properties every event the reader accepts must have, shared by the targets that read
// events: written as JSON (bare, with its extra members, and inside the relay's EVENT
// frame) it reads back as the same event, and its id serialisation is a JSON array of the
// same fields.
#pragma once

#include "nostr/event.h"

void checkAcceptedEvent(const tiervale::nostr::Event& event);
