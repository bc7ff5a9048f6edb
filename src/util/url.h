// URLs as RFC 3986 writes them, split into their parts without unescaping.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiervale::util {

// The parts of an absolute or relative URL. Texts are kept as written (no unescaping).
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  std::string userinfo;
  std::string host;  // as written, IPv6 literals with their brackets
  std::string port;  // digits, possibly empty
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // The host without brackets: what a resolver is given.
  std::string hostname() const;
  std::string toString() const;
};

// nullopt when the text does not parse: control characters or spaces (which a URL never
// holds unescaped), a scheme that is not one, a colon in the first segment of a relative path, a host with characters a host cannot
// hold, a port that is not digits, a "%" not followed by two hex digits.
std::optional<Url> parseUrl(std::string_view text);

}  // namespace tiervale::util
