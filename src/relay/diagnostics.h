// The relay framework's diagnostic lines on standard error, each tagged "[tiervale] " and
// stamped with the local date and time. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "relay/limits/address_key.h"
#include "util/keyed_rate_limiter.h"
#include "util/logger.h"

namespace tiervale::relay {

inline void logRelay(std::string_view line) { util::logDiagnostic("[tiervale] ", line); }

// "limit: WHAT (from ADDRESS)", at most once a minute per address key (the limiter
// decides; an IPv6 client counts by its /64), so that a flood of refusals cannot flood
// the log.
inline void logLimit(util::KeyedRateLimiter& perAddress, std::string_view address,
                     std::string_view what) {
  if (perAddress.take(addressKey(address))) logRelay(fmt::format("limit: {} (from {})", what, address));
}

}  // namespace tiervale::relay
