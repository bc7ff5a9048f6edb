/*
 * Checks how the relay forms its own service URL and how it decides that a websocket URL sent to
 * it means this relay. serviceUrlFor picks http or https from the domain and the scheme a proxy
 * forwarded, while namesRelay compares a whole URL with a bare domain. Both tests walk a table,
 * and SCOPED_TRACE puts the row's name into a failure, so a new rule needs only a new row.
 */
#include "relay/http/service_url.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

// A usable forwarded scheme wins over the domain. It is the first item of the comma list, trimmed
// and compared without regard to case, so " https , http" gives https. With no such item, as with
// "gopher", the domain decides: an IPv4 address, localhost or a written port gives http, and other
// names give https.
TEST(ServiceUrl, SchemeFromDomainOrTrustedProxy) {
  struct Case {
    std::string_view name, domain, forwardedProto, want;
  };
  // The last row holds only digits and dots but is not an IPv4 address, so it must come out as a
  // name with https, even though its digits overflow a 64-bit number.
  const Case cases[] = {
      {"ip with port", "127.0.0.1:3334", "", "http://127.0.0.1:3334"},
      {"bare ip", "127.0.0.1", "", "http://127.0.0.1"},
      {"localhost", "localhost", "", "http://localhost"},
      {"name with port", "relay.example:8080", "", "http://relay.example:8080"},
      {"plain name", "relay.example", "", "https://relay.example"},
      {"localhost-like name", "localhost.example", "", "https://localhost.example"},
      {"proxy says https", "127.0.0.1:3334", "https", "https://127.0.0.1:3334"},
      {"proxy says http", "relay.example", "HTTP", "http://relay.example"},
      {"first of a proxy chain", "relay.example", " https , http", "https://relay.example"},
      {"proxy says nonsense", "relay.example", "gopher", "https://relay.example"},
      {"number too large for 64 bits", "111.222.333.444.555.666.777", "",
       "https://111.222.333.444.555.666.777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceUrlFor(c.domain, c.forwardedProto), c.want);
  }
}

TEST(ServiceUrl, NamesRelay) {
  struct Case {
    std::string_view name, url, domain;
    bool want;
  };
  // Port 68870 is there because 68870 - 65536 = 3334: a port cut to 16 bits would wrongly match.
  // Beyond the authority, at most one slash may follow.
  const Case cases[] = {
      {"ws with port", "ws://127.0.0.1:3334", "127.0.0.1:3334", true},
      {"wss with port", "wss://127.0.0.1:3334", "127.0.0.1:3334", true},
      {"trailing slash", "ws://127.0.0.1:3334/", "127.0.0.1:3334", true},
      {"case of scheme and host", "WSS://Relay.Example", "relay.example", true},
      {"domain in capitals", "wss://relay.example", "Relay.Example", true},
      {"default wss port written", "wss://relay.example:443/", "relay.example", true},
      {"default ws port written", "ws://relay.example:80", "relay.example", true},
      {"domain with the default port", "wss://relay.example", "relay.example:443", true},
      {"leading zeros in the port", "ws://127.0.0.1:03334", "127.0.0.1:3334", true},
      {"empty port", "wss://relay.example:/", "relay.example", true},
      {"ipv6", "ws://[::1]:3334", "[::1]:3334", true},
      {"other host", "wss://evil.example", "relay.example", false},
      {"host as suffix", "wss://relay.example.evil", "relay.example", false},
      {"other port", "ws://127.0.0.1:3335", "127.0.0.1:3334", false},
      {"port missing", "ws://127.0.0.1", "127.0.0.1:3334", false},
      {"port not the scheme's default", "ws://relay.example:443", "relay.example", false},
      {"port past 65535", "ws://127.0.0.1:68870", "127.0.0.1:3334", false},
      {"http scheme", "http://127.0.0.1:3334", "127.0.0.1:3334", false},
      {"https scheme", "https://relay.example", "relay.example", false},
      {"user info", "wss://user@relay.example", "relay.example", false},
      {"empty user info", "wss://@relay.example", "relay.example", false},
      {"path", "wss://relay.example/x", "relay.example", false},
      {"two slashes", "wss://relay.example//", "relay.example", false},
      {"query", "wss://relay.example/?x=1", "relay.example", false},
      {"empty query", "wss://relay.example?", "relay.example", false},
      {"fragment", "wss://relay.example#x", "relay.example", false},
      {"no authority", "wss:relay.example", "relay.example", false},
      {"not a url", "relay.example", "relay.example", false},
      {"control character", "ws://127.0.0.1:3334\n", "127.0.0.1:3334", false},
      {"empty", "", "127.0.0.1:3334", false},
      {"empty domain", "ws://", "", false},
      {"domain that is a url", "wss://relay.example", "wss://relay.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesRelay(c.url, c.domain), c.want);
  }
}

}  // namespace
}  // namespace tiervale::relay
