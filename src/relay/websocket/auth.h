// NIP-42: whether a client's AUTH event proves its key to this connection.
#pragma once

#include <chrono>
#include <string_view>

#include "nostr/event.h"

namespace tiervale::relay {

// Largest distance between an AUTH event's created_at and now, either way.
inline constexpr int64_t kAuthWindowSeconds = 600;

// Kind 22242; a "challenge" tag whose value is the connection's challenge, exactly; a
// first "relay" tag naming the relay at domain (namesRelay: ws or wss, the configured
// host and port, nothing after them but "/"); created_at within kAuthWindowSeconds of
// now; a valid signature, key and signature in lower-case hex as for a published event,
// so the key it proves is spelt as members are (the id text is not compared).
bool validAuthEvent(const nostr::Event& event, std::string_view challenge,
                    std::string_view domain, std::chrono::system_clock::time_point now);

}  // namespace tiervale::relay
