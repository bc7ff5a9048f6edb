/*
 * Checks isPublicAddress against a table of IPv4 and IPv6 literals, each parsed by Boost.Asio
 * first; make_address throws on text that is no address.
 */
#include "client/public_address.h"

#include <gtest/gtest.h>

namespace tiervale::client {
namespace {

TEST(PublicAddressTest, Table) {
  struct Case {
    std::string_view address;
    bool isPublic;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},  // cloud metadata service
      {"100.64.0.1", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isPublicAddress(boost::asio::ip::make_address(c.address)), c.isPublic);
  }
}

}  // namespace
}  // namespace tiervale::client
