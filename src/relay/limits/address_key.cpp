/*
 * Reduces an address's text to its counting key; the error_code overload makes unparsable text a
 * value to return, not an exception.
 */
#include "relay/limits/address_key.h"

#include <boost/asio/ip/address.hpp>

namespace tiervale::relay {

std::string addressKey(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec || parsed.is_v4()) return std::string(address);
  boost::asio::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Only the first 8 bytes stay, so hosts differing in the lower half share a key.
  for (size_t i = 8; i < bytes.size(); i++) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace tiervale::relay
