// The messages another relay sends to a subscription of ours, as far as a subscription
// uses them: ["EVENT", id, {...}], ["EOSE", id], ["CLOSED", id, ...].
//
// Thread-safety: reentrant (each thread has its own parser).
#pragma once

#include <optional>
#include <string>

namespace tiervale::client {

struct RelayMessage {
  std::string type;       // "EVENT", "EOSE", "CLOSED", or any other string the relay sent
  std::string subId;
  std::string eventJson;  // EVENT only: the event object's text as sent, not yet decoded
};

// A JSON array of at least two strings (type and subscription id); for EVENT a third
// element that is an object. Anything else gives nullopt.
std::optional<RelayMessage> parseRelayMessage(const std::string& text);

}  // namespace tiervale::client
