// Relay-URL parsing and normalisation as the connection pool uses them: a parsed URL
// written out parses back the same, the normal form is its own normal form, and every
// URL accepted as a relay's has an address to connect to.
#include "client/relay_url.h"
#include "fuzz_check.h"

using namespace tiervale;

namespace {

bool sameUrl(const client::Url& a, const client::Url& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.userinfo == b.userinfo &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzText(data, size);
  if (auto url = client::parseUrl(text)) {
    auto back = client::parseUrl(url->toString());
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
  return 0;
}
