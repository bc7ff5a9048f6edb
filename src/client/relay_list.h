// A key's relay list as its own events state it: NIP-65 (kind 10002) "r" tags, or the
// relays in the JSON content of a NIP-02 follow list (kind 3).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "nostr/event.h"

namespace tiervale::client {

struct RelayListEntry {
  std::string url;  // normalised
  bool inbox = false;   // the key reads here
  bool outbox = false;  // the key writes here

  bool operator==(const RelayListEntry&) const = default;
};

// The entries one event states, in its own order; only valid relay URLs, normalised.
//   kind 10002: every ["r", url] (inbox and outbox), ["r", url, "write"] (outbox),
//     ["r", url, "read"] (inbox), ["r", url, other] (neither).
//   kind 3: content {"url": {"read": bool, "write": bool}, ...}; an entry whose value is
//     not such an object is passed over; content that is not a JSON object gives none.
//   other kinds: none.
std::vector<RelayListEntry> relayListFromEvent(const nostr::Event& event);

}  // namespace tiervale::client
