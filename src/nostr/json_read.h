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

// One event object. pubkey, created_at, kind, tags, content and sig must be present with
// the right JSON types: strings; created_at and kind JSON integers within int64 (1.0 and
// 1e3 are not; a negative value is kept as it is); tags an array of arrays of strings.
// id, derived from the others, may be absent and then reads as empty; whoever relies on
// it compares it with computeId. Member texts are kept exactly as sent (no hex or
// length checks here). A member given twice is an error. Further members are kept, in
// the order received, in extraMembers in wire form.
// Errors: "invalid JSON: ..." (syntax, invalid UTF-8, unpaired surrogate escapes, more
// than one value), "invalid event: not a JSON object", "invalid event: "x" is
// missing", "... must be ...", "... appears twice".
util::Result<Event> parseEvent(std::string_view json);

// One filter object: ids, authors (arrays of strings), kinds (array of int64 integers),
// "#x" for any key x of one or more characters (arrays of strings, held under "x"),
// since, until, limit (int64 integers), search (string). A member whose value is null
// counts as absent. Unknown members are ignored; a known member of the wrong type, or
// one given twice, is an error ("invalid filter: "kinds" must be ...").
util::Result<Filter> parseFilter(std::string_view json);

// A client message recognised by the relay's rules: the first comma, the label found in
// the text before it (NEG-OPEN, NEG-MSG, NEG-CLOSE, NEG-ERR, EVENT, REQ, COUNT, NOTICE,
// EOSE, OK, AUTH, CLOSED, CLOSE, in that order of search, anywhere in that text), then
// the whole text decoded as a JSON array of that kind (its first element is not compared
// with the label):
//   EVENT  2 elements [label, event] or 3 [label, anything, event]; the event decodes;
//   REQ, COUNT  at least 3: a string subscription id, then filters that all decode;
//   CLOSE  exactly 2: a string subscription id;
//   AUTH   at least 2: the second an event object that decodes, or anything that is not
//          an object (then authEventIsObject is false and event stays empty);
//   NEG-OPEN   a string subscription id, a filter, a string payload (4 elements);
//   NEG-MSG    a string subscription id, a string payload (3 elements);
//   NEG-CLOSE  a string subscription id (2 elements).
// A NEG-* message whose subscription id reads but whose rest does not keeps its type and
// says what is wrong in malformed, so that the relay can answer it with NEG-ERR.
struct ClientMessage {
  enum class Type { Ignored, Event, Req, Count, Close, Auth, NegOpen, NegMsg, NegClose };
  Type type = Type::Ignored;
  std::string subscriptionId;   // REQ, COUNT, CLOSE, NEG-*
  Event event;                  // EVENT, AUTH
  bool authEventIsObject = false;  // AUTH: whether the second element was an object
  std::vector<Filter> filters;  // REQ, COUNT; NEG-OPEN's one filter
  std::string negPayload;       // NEG-OPEN, NEG-MSG: the hex text as sent
  std::string malformed;        // NEG-*: what is wrong, or empty
};
// Never fails: anything that does not decode, lacks a label or is a kind the relay
// itself sends (NOTICE, EOSE, OK, CLOSED, NEG-ERR) comes back as Type::Ignored, with
// every other field empty. Subscription ids are not checked for length or emptiness here.
ClientMessage parseClientMessage(std::string_view text);

// What can be told of a client message without decoding it: the type its label gives
// (as parseClientMessage finds it; the message may still fail to decode), and the
// subscription id when the text after the label's comma begins with a JSON string that
// holds no escape. Costs a look at the message's first bytes.
struct ClientMessagePeek {
  ClientMessage::Type type = ClientMessage::Type::Ignored;
  std::optional<std::string_view> subscriptionId;  // a view into the text
};
ClientMessagePeek peekClientMessage(std::string_view text);

}  // namespace tiervale::nostr
