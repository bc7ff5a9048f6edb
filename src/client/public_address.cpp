#include "client/public_address.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tiervale::client {
namespace {

namespace ip = boost::asio::ip;

struct Block4 {
  uint32_t base;
  int bits;
};

// Special-purpose IPv4 space that is not reachable on the public internet.
constexpr std::array<Block4, 15> kNonPublic4 = {{
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // carrier-grade NAT
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0586300, 24},  // 6to4 relay anycast (deprecated)
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved and broadcast
}};

bool isPublic4(const ip::address_v4& a) {
  const uint32_t v = a.to_uint();
  for (const Block4& b : kNonPublic4)
    if ((v >> (32 - b.bits)) == (b.base >> (32 - b.bits))) return false;
  return true;
}

bool isPublic6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  auto embedded4 = [&b](size_t at) {
    return ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]});
  };
  bool firstTenZero = true;
  for (size_t i = 0; i < 10; i++) firstTenZero = firstTenZero && b[i] == 0;
  if (firstTenZero && b[10] == 0xff && b[11] == 0xff) return isPublic4(embedded4(12));  // mapped
  if (firstTenZero && b[10] == 0 && b[11] == 0) return false;  // ::, ::1, IPv4-compatible
  // NAT64 well-known prefix 64:ff9b::/96 reaches the embedded IPv4 address.
  const std::array<uint8_t, 12> nat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(nat64.begin(), nat64.end(), b.begin())) return isPublic4(embedded4(12));
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // docs
  if (b[0] == 0x01 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0 &&
      b[6] == 0 && b[7] == 0)
    return false;  // discard 100::/64
  // Only 2000::/3 is allocated as global unicast.
  return (b[0] & 0xe0) == 0x20;
}

}  // namespace

bool isPublicAddress(const ip::address& address) {
  return address.is_v4() ? isPublic4(address.to_v4()) : isPublic6(address.to_v6());
}

}  // namespace tiervale::client
