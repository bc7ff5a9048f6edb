// The public-address check a connection to a member's relay passes (the input is the raw
// address, 4 bytes for IPv4, 16 for IPv6; the resolver gives addresses, not text): an
// IPv4 address carried inside IPv6 is judged as that IPv4 address.
#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "client/public_address.h"
#include "fuzz_check.h"

using namespace tiervale;
namespace ip = boost::asio::ip;

namespace {

ip::address_v6 embed(const ip::address_v4& v4, std::initializer_list<uint8_t> prefix) {
  ip::address_v6::bytes_type b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  auto four = v4.to_bytes();
  std::copy(four.begin(), four.end(), b.begin() + 12);
  return ip::address_v6(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 4) {
    ip::address_v4::bytes_type b;
    std::copy(data, data + 4, b.begin());
    ip::address_v4 v4(b);
    bool verdict = client::isPublicAddress(ip::address(v4));
    if (v4.is_loopback() || v4.is_multicast() || v4.is_unspecified() || b[0] == 10 ||
        (b[0] == 192 && b[1] == 168) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
        (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] >= 240)
      FUZZ_CHECK(!verdict);
    auto mapped = embed(v4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
    FUZZ_CHECK(client::isPublicAddress(ip::address(mapped)) == verdict);
    auto nat64 = embed(v4, {0, 0x64, 0xff, 0x9b});
    FUZZ_CHECK(client::isPublicAddress(ip::address(nat64)) == verdict);
  } else if (size == 16) {
    ip::address_v6::bytes_type b;
    std::copy(data, data + 16, b.begin());
    ip::address_v6 v6(b);
    bool verdict = client::isPublicAddress(ip::address(v6));
    if (v6.is_loopback() || v6.is_link_local() || v6.is_multicast() || v6.is_unspecified())
      FUZZ_CHECK(!verdict);
    if (v6.is_v4_mapped())
      FUZZ_CHECK(verdict == client::isPublicAddress(ip::address(ip::make_address_v4(ip::v4_mapped, v6))));
  }
  return 0;
}
