#include "relay/http/service_url.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "util/url.h"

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

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct HostPort {
  std::string host;             // lower case
  std::optional<unsigned> port; // absent: the scheme's default
};

// host and port of a parsed URL; nullopt for an empty host or a port past 65535. An
// empty port (":" alone) is the default one, as URL normalisation has it.
std::optional<HostPort> hostPortOf(const util::Url& url) {
  if (url.host.empty()) return std::nullopt;
  HostPort out{lower(url.host), std::nullopt};
  if (!url.port.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
    if (ec != std::errc() || end != url.port.data() + url.port.size() || port > 65535)
      return std::nullopt;
    out.port = port;
  }
  return out;
}

}  // namespace

std::string serviceUrlFor(std::string_view domain, std::string_view forwardedProto) {
  std::string proto = lower(trimmed(forwardedProto.substr(0, forwardedProto.find(','))));
  if (proto != "http" && proto != "https") {
    std::string undotted;
    for (char c : domain)
      if (c != '.') undotted += c;
    bool plain = domain == "localhost" || domain.find(':') != std::string_view::npos ||
                 isDecimalInteger(undotted);
    proto = plain ? "http" : "https";
  }
  return proto + "://" + std::string(domain);
}

bool namesRelay(std::string_view url, std::string_view domain) {
  // Once the path may only be "/", any of these marks user info, a query or a fragment.
  if (url.find_first_of("@?#") != std::string_view::npos) return false;
  auto parsed = util::parseUrl(url);
  if (!parsed || !parsed->hasAuthority || (parsed->path != "" && parsed->path != "/"))
    return false;
  unsigned defaultPort = 0;
  if (parsed->scheme == "ws") defaultPort = 80;
  if (parsed->scheme == "wss") defaultPort = 443;
  if (defaultPort == 0) return false;
  auto named = hostPortOf(*parsed);
  if (domain.find_first_of("@/?#") != std::string_view::npos) return false;
  auto configured = util::parseUrl("ws://" + std::string(domain));
  if (!named || !configured) return false;
  auto own = hostPortOf(*configured);
  return own && own->host == named->host &&
         own->port.value_or(defaultPort) == named->port.value_or(defaultPort);
}

}  // namespace tiervale::relay
