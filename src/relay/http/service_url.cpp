#include "relay/http/service_url.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

namespace tiervale::relay {
namespace {

// Whether text is an optionally signed decimal integer that fits 64 bits.
bool isDecimalInteger(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

struct UrlParts {
  std::string scheme, host, path;
};

// A small URL reader: scheme ":" ["//" host] path ["?" query] ["#" fragment]. Rejects
// control characters, a missing or malformed scheme and a non-numeric port.
std::optional<UrlParts> parseUrl(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(parts.scheme[0]))) return std::nullopt;
  for (char c : parts.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t bracket = authority.rfind(']');
    size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos &&
        (bracket == std::string_view::npos || portColon > bracket)) {
      for (char c : authority.substr(portColon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    for (char c : authority)
      if (c == ' ') return std::nullopt;
    parts.host = std::string(authority);
  } else {
    // An opaque URL ("ws:x") has neither host nor path.
    return parts;
  }
  parts.path = std::string(rest);
  return parts;
}

std::string normalised(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string out(url);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string serviceUrlFor(std::string_view host, std::string_view xForwardedHost,
                          std::string_view xForwardedProto) {
  if (!xForwardedHost.empty()) host = xForwardedHost;
  std::string scheme;
  if (!xForwardedProto.empty()) {
    scheme = std::string(xForwardedProto);
  } else {
    std::string undotted;
    for (char c : host)
      if (c != '.') undotted += c;
    bool plain = host == "localhost" || host.find(':') != std::string_view::npos ||
                 isDecimalInteger(undotted);
    scheme = plain ? "http" : "https";
  }
  return scheme + "://" + std::string(host);
}

std::string relayAddressOf(std::string_view serviceUrl) {
  std::string out(serviceUrl);
  size_t at = out.find("http");
  if (at != std::string::npos) out.replace(at, 4, "ws");
  return out;
}

bool sameRelayAddress(std::string_view tagValue, std::string_view expected) {
  auto a = parseUrl(normalised(tagValue));
  auto b = parseUrl(normalised(expected));
  return a && b && a->scheme == b->scheme && a->host == b->host && a->path == b->path;
}

void ServiceUrl::setOnce(std::string_view host, std::string_view xForwardedHost,
                         std::string_view xForwardedProto) {
  std::lock_guard lock(mu_);
  if (set_) return;
  url_ = serviceUrlFor(host, xForwardedHost, xForwardedProto);
  set_ = true;
}

std::string ServiceUrl::get() const {
  std::lock_guard lock(mu_);
  return url_;
}

}  // namespace tiervale::relay
