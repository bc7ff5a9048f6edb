/*
 * Looks up one cookie by name, walking the request's headers in order and the parts of each Cookie
 * header from left to right. The search stops at the first part whose name matches and whose value
 * passes the checks, and a failed part only moves it on.
 */
#include "relay/http/cookies.h"

#include <strings.h>

namespace tiervale::relay {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool isValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string_view> cookieValue(std::string_view raw) {
  // The size test keeps a lone quote from serving as both ends of a pair. Just one pair is
  // removed, so ""a"" still holds quotes and is refused below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return raw;
}

}  // namespace

std::optional<std::string> findCookieInHeader(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // The key is not trimmed again: "a =1" has the key "a " and is skipped, while "a= 1" keeps the
    // blank in its value.
    std::string_view key = part.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (!isValidName(key) || key != name) continue;
    if (auto value = cookieValue(raw)) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<std::string> findCookie(const HttpRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.headers) {
    // The length is compared first because strncasecmp stops after six characters and would accept
    // "Cookie2".
    if (k.size() != 6 || strncasecmp(k.data(), "Cookie", 6) != 0) continue;
    if (auto value = findCookieInHeader(v, name)) return value;
  }
  return std::nullopt;
}

}  // namespace tiervale::relay
