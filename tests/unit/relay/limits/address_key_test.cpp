/*
 * Checks that IPv6 addresses are counted by their /64, so that one network cannot gain room by
 * changing host parts. The first test looks at the key itself, the second at its effect on
 * ConnectionLimits.
 */
#include "relay/limits/address_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/limits/connection_limits.h"

namespace tiervale::relay {
namespace {

TEST(AddressKey, IPv6ByItsSlash64) {
  struct Case {
    std::string_view name, address, want;
  } cases[] = {
      {"ipv4", "192.0.2.7", "192.0.2.7"},
      {"ipv4-mapped", "::ffff:192.0.2.7", "192.0.2.7"},
      {"ipv6 host part dropped", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"same /64, other host", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"loopback", "::1", "::/64"},
      {"upper case", "2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"not an address", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addressKey(c.address), c.want);
  }
}

TEST(AddressKey, ConnectionsOfOneSlash64ShareTheBound) {
  // Two connections fill the bound. 2001:db8::3:4:5:6 has the same first four groups as the two
  // held, 2001:db8:0:0, so it is the third.
  ConnectionLimits limits(2, 0);
  ConnectionLimits::Refusal why;
  std::vector<ConnectionLimits::Lease> held;
  for (const char* a : {"2001:db8::1", "2001:db8::ffff:2"}) {
    held.push_back(limits.open(a, why));
    ASSERT_TRUE(held.back()) << a;
  }
  EXPECT_FALSE(limits.open("2001:db8::3:4:5:6", why));
  EXPECT_EQ(why, ConnectionLimits::Refusal::TooManyFromAddress);
  EXPECT_TRUE(limits.open("2001:db8:0:1::1", why)) << "another /64 has its own room";

  // A proxied client moved onto a full /64 is refused; once one leaves there is room.
  ConnectionLimits::Lease proxied = limits.open("", why);
  // A refused move leaves the lease usable: the same one is moved again below, after pop_back
  // destroys a held lease and frees its place.
  EXPECT_FALSE(limits.move(proxied, "2001:db8::99"));
  held.pop_back();
  EXPECT_TRUE(limits.move(proxied, "2001:db8::99"));
}

}  // namespace
}  // namespace tiervale::relay
