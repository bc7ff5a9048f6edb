// Request cookies, read the way a browser-facing HTTP server reads them.
//
// Every Cookie header is split at semicolons; each part is trimmed of blanks and split at
// its first '='. A part whose name is not a valid token is skipped. A value enclosed in a
// pair of double quotes loses them; a value then holding a byte below 0x20 or above 0x7e,
// a double quote, a semicolon or a backslash makes that cookie count as absent, so a later
// well-formed cookie of the same name is taken instead.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/http/http.h"

namespace tiervale::relay {

// The value of the first well-formed cookie of that name, or nullopt.
std::optional<std::string> findCookie(const HttpRequest& request, std::string_view name);

// The same over the values of Cookie headers given directly (for one header line).
std::optional<std::string> findCookieInHeader(std::string_view header, std::string_view name);

}  // namespace tiervale::relay
