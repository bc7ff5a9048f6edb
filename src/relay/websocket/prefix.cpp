#include "relay/relay_config.h"

namespace tiervale::relay {

std::string prefixed(std::string_view prefix, std::string_view message) {
  size_t sep = message.find(": ");
  if (sep != std::string_view::npos && message.substr(0, sep).find(' ') == std::string_view::npos)
    return std::string(message);
  std::string out(prefix);
  out += ": ";
  out += message;
  return out;
}

bool isReplyPrefix(std::string_view prefix) {
  static constexpr std::string_view kPrefixes[] = {"duplicate", "pow",   "blocked",       "rate-limited",
                                                   "invalid",   "restricted", "mute",    "error",
                                                   "auth-required", "unsupported", "replaced", "deleted", "info"};
  for (std::string_view p : kPrefixes)
    if (p == prefix) return true;
  return false;
}

}  // namespace tiervale::relay
