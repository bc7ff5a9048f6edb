// Relay-URL parsing and normalisation as the connection pool uses them: a parsed URL
// written out parses back the same, the normal form is its own normal form, and every
// URL accepted as a relay's has an address to connect to. And the AUTH check of a relay
// tag: a URL it accepts as naming the relay's domain is a ws or wss URL of that host.
#include "client/relay_url.h"
#include "fuzz_check.h"
#include "relay/http/service_url.h"
#include "util/url.h"

#include <cctype>
#include <string>

using namespace tiervale;

namespace {

bool sameUrl(const util::Url& a, const util::Url& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.userinfo == b.userinfo &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzText(data, size);
  if (auto url = util::parseUrl(text)) {
    auto back = util::parseUrl(url->toString());
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sameUrl(*back, *url));
    (void)url->hostname();
  }
  std::string normal = client::normalizeUrl(text);
  FUZZ_CHECK(client::normalizeUrl(normal) == normal);
  if (client::isValidRelayUrl(text)) {
    auto address = client::relayAddress(text);
    FUZZ_CHECK(address.has_value());
    FUZZ_CHECK(!address->host.empty() && !address->port.empty());
    FUZZ_CHECK(address->target.starts_with("/"));
  }
  if (auto address = client::relayAddress(text)) {
    FUZZ_CHECK(!address->host.empty() && !address->port.empty());
    for (char c : address->port) FUZZ_CHECK(c >= '0' && c <= '9');
  }
  for (std::string_view domain : {"relay.example", "127.0.0.1:3334", "[::1]:443"}) {
    if (!relay::namesRelay(text, domain)) continue;
    auto url = util::parseUrl(text);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(url->scheme == "ws" || url->scheme == "wss");
    FUZZ_CHECK(url->userinfo.empty() && url->query.empty() && url->fragment.empty());
    FUZZ_CHECK(url->path.empty() || url->path == "/");
    std::string host = url->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(std::string_view(domain).starts_with(host));
  }
  return 0;
}
