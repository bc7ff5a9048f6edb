/*
 * Turns relay URL text into the forms the client works with. All three functions go through
 * util::parseUrl, but differ in strictness: normalizeUrl repairs its input first, while the other
 * two take the text as it stands. Callers holding raw text therefore normalise it before the other
 * calls.
 */
#include "client/relay_url.h"

#include <algorithm>
#include <cctype>

#include "util/url.h"

namespace tiervale::client {

std::string normalizeUrl(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty()) return "";
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!s.starts_with("http") && !s.starts_with("ws")) s = "wss://" + s;
  auto url = util::parseUrl(s);
  if (!url) return "";
  if (url->scheme == "http") url->scheme = "ws";
  if (url->scheme == "https") url->scheme = "wss";
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  return url->toString();
}

bool isValidRelayUrl(std::string_view text) {
  auto url = util::parseUrl(text);
  return url && (url->scheme == "ws" || url->scheme == "wss") &&
         url->hostname().find('.') != std::string::npos;
}

std::optional<RelayAddress> relayAddress(std::string_view text) {
  auto url = util::parseUrl(text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->hostname().empty())
    return std::nullopt;
  RelayAddress a;
  a.secure = url->scheme == "wss";
  a.host = url->hostname();
  a.port = url->port.empty() ? (a.secure ? "443" : "80") : url->port;
  a.hostHeader = url->port.empty() ? url->host : url->host + ":" + url->port;
  a.target = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) a.target += "?" + url->query;
  return a;
}

}  // namespace tiervale::client
