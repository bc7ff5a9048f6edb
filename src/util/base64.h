// Standard base64 (RFC 4648 section 4) decoding.
//
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiervale::util {

// The bytes of standard base64 text, padded or not; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tiervale::util
