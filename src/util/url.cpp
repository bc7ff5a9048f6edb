/*
 * Splits a URL by cutting delimiters in a fixed order: fragment, scheme, query, authority, and
 * what remains is the path. parseUrl hands the authority to parseAuthority, which separates
 * userinfo, host and port and checks their characters. Percent escapes are checked but kept as
 * written, and toString joins the parts again.
 */
#include "util/url.h"

#include <algorithm>
#include <cctype>

#include "util/hex.h"

namespace tiervale::util {
namespace {

// A URL holds neither (a space would also break the request line a connection sends).
bool isControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%41" passes with i + 2 = 2 and size 3, while "%4"
    // fails.
    if (i + 2 >= s.size()) return false;
    if (hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Characters a registered name or an IPv4 address may hold (escapes checked apart).
bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// On false, url may already hold the userinfo; parseUrl then discards it whole.
bool parseAuthority(std::string_view authority, Url& url) {
  // The last "@" divides, so "a@b@h" gives userinfo "a@b" and host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a port may follow: "[::1]:80" passes, "[::1]80" does not.
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  } else {
    // The last colon starts the port. In "a:b:80" the host becomes "a:b", which is then refused
    // because a colon is no host character; IPv6 literals therefore need brackets.
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), isHostChar)) return false;
  }
  // An empty port passes too, so "h:" parses as host "h" without a port.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  url.host = host;
  url.port = port;
  return validEscapes(url.host) && validEscapes(url.userinfo);
}

}  // namespace

std::string Url::hostname() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), isControlOrSpace)) return std::nullopt;
  Url url;
  std::string_view rest = text;
  // The fragment is cut first because it may itself contain ":", "?" or "/", which must not be
  // taken for delimiters of the earlier parts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", ended by ":".
  size_t colon = rest.find(':');
  // A colon counts only before the first "/" or "?", so "/a:b" is a path. When neither occurs,
  // firstStop is npos, the largest size_t, and the first colon decides: "localhost:80" parses as
  // scheme "localhost" with path "80".
  size_t firstStop = rest.find_first_of("/?");
  if (colon != std::string_view::npos && colon < firstStop) {
    std::string_view scheme = rest.substr(0, colon);
    bool isScheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                    std::all_of(scheme.begin(), scheme.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                             c == '-' || c == '.';
                    });
    if (!isScheme) return std::nullopt;  // a colon in the first segment of a relative path
    url.scheme = scheme;
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.remove_prefix(colon + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    url.hasAuthority = true;
    if (!parseAuthority(rest.substr(0, slash), url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = rest;
  if (!validEscapes(url.path) || !validEscapes(url.query) || !validEscapes(url.fragment))
    return std::nullopt;
  return url;
}

}  // namespace tiervale::util
