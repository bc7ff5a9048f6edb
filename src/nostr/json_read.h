// Reading events, filters and client messages from JSON text (simdjson). Malformed input
// gives an error value, never a crash or an exception.
//
// Thread-safety: all functions are reentrant (each call uses its own parser, or the
// calling thread's).
#pragma once

#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "util/status.h"

namespace tiervale::nostr {

// One event object. The seven NIP-01 members must be present with the right JSON types
// (created_at and kind integers); further members are kept in extraMembers in wire form.
util::Result<Event> parseEvent(std::string_view json);

// One filter object: ids, authors (arrays of strings), kinds (array of integers), "#x"
// (arrays of strings), since, until, limit (integers), search (string). Unknown members
// are ignored; a known member of the wrong type is an error.
util::Result<Filter> parseFilter(std::string_view json);

// A client message recognised by the relay's rules: the first comma, the label found in
// the text before it (EVENT, REQ, COUNT, NOTICE, EOSE, OK, AUTH, CLOSED, CLOSE, in that
// order of search), then the whole text decoded as a JSON array of that kind.
struct ClientMessage {
  enum class Type { Ignored, Event, Req, Count, Close, Auth };
  Type type = Type::Ignored;
  std::string subscriptionId;   // REQ, COUNT, CLOSE
  Event event;                  // EVENT, AUTH
  bool authEventIsObject = false;  // AUTH: whether the second element was an object
  std::vector<Filter> filters;  // REQ, COUNT
};
// Never fails: anything that does not decode, lacks a label or is a kind the relay
// itself sends (NOTICE, EOSE, OK, CLOSED) comes back as Type::Ignored.
ClientMessage parseClientMessage(std::string_view text);

}  // namespace tiervale::nostr
