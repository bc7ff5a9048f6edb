/*
 * Covers the path from a configured proxy list to the client address the relay believes.
 * parseTrustedProxies turns text into ranges, isTrustedProxy tests one address against them, and
 * forwardedClient uses them to decide how far to follow the forwarding headers. The later tests
 * get their ranges through the proxies helper, so a parsing fault shows up there too.
 */
#include "relay/http/trusted_proxies.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

namespace ip = boost::asio::ip;

// EXPECT_TRUE does not stop the test, so a list that fails to parse is reported and replaced by an
// empty one instead of reading the value of a failed result.
TrustedProxies proxies(std::string_view list) {
  auto p = parseTrustedProxies(list);
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? *p : TrustedProxies{};
}

// Blanks around an item are trimmed and empty items skipped, but one bad item fails the list, and
// the error quotes that item whole.
TEST(TrustedProxies, ListParsing) {
  struct Case {
    std::string_view list;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"", ""},
      {" 10.0.0.1 , ,fd00::/8,0.0.0.0/0", ""},
      {"::/0", ""},
      {"10.0.0.0/33", "'10.0.0.0/33' is not an address or CIDR range"},
      {"fd00::/129", "'fd00::/129' is not an address or CIDR range"},
      {"10.0.0.0/", "'10.0.0.0/' is not an address or CIDR range"},
      {"10.0.0.0/8x", "'10.0.0.0/8x' is not an address or CIDR range"},
      {"10.0.0.0/-1", "'10.0.0.0/-1' is not an address or CIDR range"},
      {"localhost", "'localhost' is not an address or CIDR range"},
      {"[::1]", "'[::1]' is not an address or CIDR range"},
      {"10.0.0.1:80", "'10.0.0.1:80' is not an address or CIDR range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto p = parseTrustedProxies(c.list);
    // An empty message stands for success, so a single comparison checks both the outcome and the
    // wording.
    EXPECT_EQ(p.ok() ? "" : p.status().message(), c.error);
  }
}

TEST(TrustedProxies, RangeMembership) {
  TrustedProxies p = proxies("127.0.0.0/8,::1,10.1.2.3,192.168.0.0/23,fd00:ab::/33");
  struct Case {
    std::string_view address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.255.255", true}, {"128.0.0.1", false},
      {"::1", true},             {"::2", false},            {"10.1.2.3", true},
      {"10.1.2.4", false},       {"192.168.1.255", true},   {"192.168.2.0", false},
      {"fd00:ab::1", true},      {"fd00:ab:7fff::1", true}, {"fd00:ab:8000::1", false},
      {"::ffff:127.0.0.9", true},  // an IPv4 peer on a dual-stack socket
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isTrustedProxy(p, ip::make_address(c.address)), c.trusted);
  }
  EXPECT_TRUE(isTrustedProxy(proxies("0.0.0.0/0"), ip::make_address("8.8.8.8")));
  EXPECT_FALSE(isTrustedProxy(proxies("0.0.0.0/0"), ip::make_address("2001:db8::1")));
  EXPECT_FALSE(isTrustedProxy(proxies(""), ip::make_address("127.0.0.1")));
}

TEST(TrustedProxies, ForwardedClient) {
  TrustedProxies p = proxies("127.0.0.0/8,10.0.0.0/8");
  const auto peer = ip::make_address("127.0.0.1");
  struct Case {
    std::string_view name, forwardedFor, realIp, want;
  } cases[] = {
      {"no headers: the peer", "", "", "127.0.0.1"},
      {"one hop", "203.0.113.5", "", "203.0.113.5"},
      {"a forged left part is not believed", "198.51.100.1, 203.0.113.5", "", "203.0.113.5"},
      {"trusted hops are skipped", "198.51.100.1, 203.0.113.5, 10.0.0.7,127.0.0.2", "",
       "203.0.113.5"},
      {"all trusted: the left-most", "10.0.0.8, 10.0.0.7", "", "10.0.0.8"},
      {"IPv6, bracketed or not", "2001:db8::1, [2001:db8::2]", "", "2001:db8::2"},
      {"a mapped address counts as IPv4", "::ffff:203.0.113.5", "", "203.0.113.5"},
      {"garbage stops the walk at the last trusted hop", "203.0.113.5, junk, 10.0.0.7", "",
       "10.0.0.7"},
      {"garbage on the right: X-Real-IP", "203.0.113.5, junk", "192.0.2.4", "192.0.2.4"},
      {"X-Real-IP without X-Forwarded-For", "", "192.0.2.4", "192.0.2.4"},
      {"X-Forwarded-For wins over X-Real-IP", "203.0.113.5", "192.0.2.4", "203.0.113.5"},
      {"unusable X-Real-IP: the peer", "", "not an address", "127.0.0.1"},
      {"blank header", " , ", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwardedClient(p, peer, c.forwardedFor, c.realIp).to_string(), c.want);
  }
}

}  // namespace
}  // namespace tiervale::relay
