// NIP-40 expiration: the moment after which an event is no longer to be served.
//
// Thread-safety: pure functions (expiredNow reads the clock).
#pragma once

#include <cstdint>
#include <optional>

#include "nostr/event.h"

namespace tiervale::nostr {

// The value of the first "expiration" tag, in seconds since the epoch, when it is a
// decimal integer (digits, an optional leading '-', nothing else); otherwise, or without
// such a tag, nullopt: the event does not expire.
std::optional<int64_t> expirationOf(const Event& event);

// Whether the event has expired at now (seconds since the epoch): from its expiration
// on, inclusive.
bool expiredAt(const Event& event, int64_t now);

// expiredAt the current time; the clock is read only for an event that expires.
bool expiredNow(const Event& event);

}  // namespace tiervale::nostr
