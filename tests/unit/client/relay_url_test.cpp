/*
 * Checks three functions on relay URLs with a table each: normalizeUrl brings text into one
 * comparable form, isValidRelayUrl judges a URL as written, and relayAddress splits one into what
 * a connection needs. They differ in strictness, so a URL accepted by one may be refused by
 * another.
 */
#include "client/relay_url.h"

#include <gtest/gtest.h>

namespace tiervale::client {
namespace {

TEST(RelayUrlTest, Normalize) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"already normal", "wss://relay.example.com", "wss://relay.example.com"},
      {"trailing slash", "wss://relay.example.com/", "wss://relay.example.com"},
      {"every trailing slash", "wss://relay.example.com/nostr///", "wss://relay.example.com/nostr"},
      {"white space and case", "  WSS://Relay.Example.COM/Path \n", "wss://relay.example.com/path"},
      {"no scheme", "relay.example.com", "wss://relay.example.com"},
      {"no scheme with port", "relay.example.com:7777/x/", "wss://relay.example.com:7777/x"},
      {"http becomes ws", "http://relay.example.com", "ws://relay.example.com"},
      {"https becomes wss", "https://relay.example.com/", "wss://relay.example.com"},
      {"ws kept", "ws://127.0.0.1:7000", "ws://127.0.0.1:7000"},
      {"query kept", "wss://relay.example.com/?a=1", "wss://relay.example.com?a=1"},
      {"ipv6 literal", "wss://[2001:DB8::1]:443/", "wss://[2001:db8::1]:443"},
      // Begins with "http", so nothing is put in front, and it stays a relative path.
      {"http-like name", "httpbin.org", "httpbin.org"},
      {"empty", "", ""},
      {"only blanks", "   ", ""},
      {"bad port", "wss://relay.example.com:80a", ""},
      {"bad escape", "wss://relay.example.com/%zz", ""},
      {"space in host", "wss://relay example.com", ""},
      {"space in path", "wss://relay.example.com/a b", ""},
      {"blanks before an empty fragment", "ssswsS:/    #", ""},
      {"control character", "wss://relay.example.com/\x01", ""},
      {"unclosed bracket", "wss://[::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeUrl(c.in), c.want);
  }
}

TEST(RelayUrlTest, Validity) {
  struct Case {
    std::string_view name, in;
    bool valid;
  };
  // Nothing is trimmed or completed here: a leading blank or a missing scheme fails, though
  // normalizeUrl would mend both. The host itself must contain a dot, which rules out localhost
  // and [::1]; a dot in the path doesn't count.
  const Case cases[] = {
      {"wss", "wss://relay.example.com", true},
      {"ws with port and path", "ws://relay.example.com:8080/nostr", true},
      {"upper-case scheme", "WSS://relay.example.com", true},
      {"dotted ip", "ws://127.0.0.1:7777", true},
      {"no dot in host", "wss://localhost:7777", false},
      {"ipv6 has no dot", "wss://[::1]:7777", false},
      {"dot only in path", "wss://relay/x.y", false},
      {"http scheme", "https://relay.example.com", false},
      {"no scheme", "relay.example.com", false},
      {"leading blank", " wss://relay.example.com", false},
      {"space in path", "wss://relay.example.com/a b", false},
      {"empty", "", false},
      {"does not parse", "wss://relay.example.com:port", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidRelayUrl(c.in), c.valid);
  }
}

TEST(RelayUrlTest, Address) {
  struct Case {
    std::string_view name, in;
    bool ok;
    // These defaults serve the refused cases, which leave the loop before the fields are compared.
    bool secure = false;
    std::string_view host = {}, port = {}, hostHeader = {}, target = {};
  };
  const Case cases[] = {
      {"wss default port", "wss://relay.example.com", true, true, "relay.example.com", "443",
       "relay.example.com", "/"},
      {"ws explicit port, path, query", "ws://127.0.0.1:7000/a?b=c", true, false, "127.0.0.1",
       "7000", "127.0.0.1:7000", "/a?b=c"},
      {"ipv6", "ws://[::1]:9", true, false, "::1", "9", "[::1]:9", "/"},
      {"http is no relay", "http://relay.example.com", false},
      {"no host", "wss:///path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = relayAddress(c.in);
    ASSERT_EQ(a.has_value(), c.ok);
    // There is no address to look into in the refused cases, and reading through an empty optional
    // is undefined.
    if (!c.ok) continue;
    EXPECT_EQ(a->secure, c.secure);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hostHeader, c.hostHeader);
    EXPECT_EQ(a->target, c.target);
  }
}

}  // namespace
}  // namespace tiervale::client
