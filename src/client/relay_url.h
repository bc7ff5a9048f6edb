// Relay URLs (parsed by util/url.h): the normal form under which connections are shared,
// the validity rule for URLs taken from members' relay lists, and the address to connect
// to.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiervale::client {

// Trimmed and lower-cased; "wss://" put in front unless it begins with "http" or "ws";
// the scheme http becomes ws and https wss; trailing "/" removed from the path. Empty
// text, or text that does not parse, gives "".
std::string normalizeUrl(std::string_view text);

// Parses with scheme "ws" or "wss" and a host name holding at least one dot.
bool isValidRelayUrl(std::string_view text);

// Where a connection to a relay goes.
struct RelayAddress {
  bool secure = false;  // wss
  std::string host;     // for the resolver, TLS name checks and SNI (no brackets)
  std::string port;     // the URL's, or 80 / 443
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path (at least "/") and query
};
// nullopt unless the URL parses with scheme ws or wss and a non-empty host.
std::optional<RelayAddress> relayAddress(std::string_view url);

}  // namespace tiervale::client
