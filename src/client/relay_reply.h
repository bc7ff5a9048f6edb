// The relay's answers a channel waits for, read from their JSON text:
//   ["OK", eventId, accepted, message]
//   ["NEG-MSG", subId, hex]   ["NEG-ERR", subId, reason]   ["CLOSED", subId, reason]
// Thread-safety: reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiervale::client {

struct RelayReply {
  std::string label;
  std::string key;      // the second element: a subscription or event id
  bool accepted = false;  // OK only
  std::string text;     // OK's message, NEG-MSG's payload, NEG-ERR's or CLOSED's reason
};

// nullopt for anything not of one of the shapes above.
std::optional<RelayReply> readRelayReply(std::string_view json);

}  // namespace tiervale::client
