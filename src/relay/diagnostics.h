// The relay framework's diagnostic lines on standard error, each tagged "[tiervale] " and
// stamped with the local date and time. Thread-safe.
#pragma once

#include <string_view>

#include "util/logger.h"

namespace tiervale::relay {

inline void logRelay(std::string_view line) { util::logDiagnostic("[tiervale] ", line); }

}  // namespace tiervale::relay
