/*
 * Parses the list of proxy ranges and works out from forwarding headers which client a request
 * stands for. Configured networks, header items and the peer all pass through unmapped, so an IPv4
 * address and its IPv4-mapped IPv6 form meet as one family before inRange compares bits.
 * forwardedClient puts X-Forwarded-For items to isTrustedProxy from the right, but takes X-Real-IP
 * and the peer without that test.
 */
#include "relay/http/trusted_proxies.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace tiervale::relay {
namespace net = boost::asio;

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

net::ip::address unmapped(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

// An address as written in a header: bare, or an IPv6 address in brackets.
std::optional<net::ip::address> addressOf(std::string_view text) {
  text = trimmed(text);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto a = net::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

// Whether the first bits of a and b agree; both of one family.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  // The step stops at 0 because bits is unsigned and would wrap. For a 12-bit prefix the first
  // byte is compared under 0xff, the second under 0xf0 with 4 bits left, and the rest not at all;
  // 0 bits match everything.
  for (size_t i = 0; i < a.size() && bits > 0; i++, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool inRange(const AddressRange& r, const net::ip::address& a) {
  if (r.network.is_v4() && a.is_v4())
    return samePrefix(r.network.to_v4().to_bytes(), a.to_v4().to_bytes(), r.prefixLength);
  if (r.network.is_v6() && a.is_v6())
    return samePrefix(r.network.to_v6().to_bytes(), a.to_v6().to_bytes(), r.prefixLength);
  return false;
}

}  // namespace

util::Result<TrustedProxies> parseTrustedProxies(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    auto bad = [&] {
      return util::Status::error(fmt::format("'{}' is not an address or CIDR range", item));
    };
    size_t slash = item.find('/');
    std::optional<net::ip::address> network = addressOf(item.substr(0, slash));
    // addressOf strips brackets for header items; in the configured list they are refused.
    if (!network || item.substr(0, slash).find('[') != std::string_view::npos) return bad();
    unsigned width = network->is_v4() ? 32 : 128;
    // Without a slash the full width stays, so a bare address matches only itself.
    unsigned length = width;
    if (slash != std::string_view::npos) {
      std::string_view digits = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
      // The end check refuses trailing text such as "8x", and the unsigned target refuses a minus
      // sign.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          length > width)
        return bad();
    }
    out.ranges.push_back({*network, length});
  }
  return out;
}

TrustedProxies defaultTrustedProxies() { return parseTrustedProxies(kDefaultTrustedProxies).value(); }

bool isTrustedProxy(const TrustedProxies& proxies, const net::ip::address& address) {
  net::ip::address a = unmapped(address);
  for (const AddressRange& r : proxies.ranges)
    if (inRange(r, a)) return true;
  return false;
}

net::ip::address forwardedClient(const TrustedProxies& proxies, const net::ip::address& peer,
                                 std::string_view xForwardedFor, std::string_view xRealIp) {
  std::optional<net::ip::address> nearest;  // the last address walked, all trusted so far
  while (!trimmed(xForwardedFor).empty()) {
    size_t comma = xForwardedFor.rfind(',');
    std::string_view item =
        comma == std::string_view::npos ? xForwardedFor : xForwardedFor.substr(comma + 1);
    xForwardedFor = comma == std::string_view::npos ? std::string_view()
                                                    : xForwardedFor.substr(0, comma);
    std::optional<net::ip::address> a = addressOf(item);
    // An unreadable right-most item leaves nearest empty, so X-Real-IP or the peer decides;
    // further left, nearest wins.
    if (!a) break;
    if (!isTrustedProxy(proxies, *a)) return *a;
    nearest = a;
  }
  if (nearest) return *nearest;
  if (std::optional<net::ip::address> a = addressOf(xRealIp)) return *a;
  return unmapped(peer);
}

}  // namespace tiervale::relay
