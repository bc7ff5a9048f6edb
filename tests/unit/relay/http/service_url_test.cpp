#include "relay/http/service_url.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

TEST(ServiceUrl, SchemeAndHostFromRequest) {
  struct Case {
    std::string_view name, host, forwardedHost, forwardedProto, want;
  };
  const Case cases[] = {
      {"ip with port", "127.0.0.1:3334", "", "", "http://127.0.0.1:3334"},
      {"bare ip", "127.0.0.1", "", "", "http://127.0.0.1"},
      {"localhost", "localhost", "", "", "http://localhost"},
      {"name with port", "relay.example:8080", "", "", "http://relay.example:8080"},
      {"plain name", "relay.example", "", "", "https://relay.example"},
      {"localhost-like name", "localhost.example", "", "", "https://localhost.example"},
      {"forwarded host and proto", "127.0.0.1:3334", "relay.example", "https",
       "https://relay.example"},
      {"forwarded host only", "127.0.0.1:3334", "relay.example", "", "https://relay.example"},
      {"forwarded proto only", "127.0.0.1:3334", "", "https", "https://127.0.0.1:3334"},
      {"empty host", "", "", "", "https://"},
      {"signed number", "+1", "", "", "http://+1"},
      {"number too large for 64 bits", "111.222.333.444.555.666.777", "", "",
       "https://111.222.333.444.555.666.777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceUrlFor(c.host, c.forwardedHost, c.forwardedProto), c.want);
  }
}

TEST(ServiceUrl, FixedByFirstRequest) {
  ServiceUrl url;
  EXPECT_EQ(url.get(), "");
  url.setOnce("127.0.0.1:1", "relay.example", "https");
  url.setOnce("127.0.0.1:2", "", "");
  EXPECT_EQ(url.get(), "https://relay.example");
}

TEST(ServiceUrl, RelayAddressReplacesFirstHttp) {
  EXPECT_EQ(relayAddressOf("https://relay.example"), "wss://relay.example");
  EXPECT_EQ(relayAddressOf("http://127.0.0.1:3334"), "ws://127.0.0.1:3334");
  EXPECT_EQ(relayAddressOf("http://http.example"), "ws://http.example");
}

TEST(ServiceUrl, SameRelayAddress) {
  struct Case {
    std::string_view name, tag, expected;
    bool want;
  };
  const Case cases[] = {
      {"identical", "ws://127.0.0.1:3334", "ws://127.0.0.1:3334", true},
      {"trailing slash", "ws://127.0.0.1:3334/", "ws://127.0.0.1:3334", true},
      {"case", "WSS://Relay.Example", "wss://relay.example", true},
      {"query ignored", "wss://relay.example?x=1", "wss://relay.example", true},
      {"other scheme", "wss://127.0.0.1:3334", "ws://127.0.0.1:3334", false},
      {"other port", "ws://127.0.0.1:3335", "ws://127.0.0.1:3334", false},
      {"port missing", "ws://127.0.0.1", "ws://127.0.0.1:3334", false},
      {"other path", "ws://127.0.0.1:3334/x", "ws://127.0.0.1:3334", false},
      {"two trailing slashes", "ws://127.0.0.1:3334//", "ws://127.0.0.1:3334", false},
      {"not a url", "relay", "ws://127.0.0.1:3334", false},
      {"bad port", "ws://127.0.0.1:abc", "ws://127.0.0.1:abc", false},
      {"control character", "ws://127.0.0.1:3334\n", "ws://127.0.0.1:3334", false},
      {"empty", "", "ws://127.0.0.1:3334", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameRelayAddress(c.tag, c.expected), c.want);
  }
}

}  // namespace
}  // namespace tiervale::relay
