// Which TCP peers are proxies whose forwarding headers the relay believes, and the
// client address of a request under that rule.
//
// A peer that is not in the list stands for itself: its X-Forwarded-For, X-Real-IP,
// X-Forwarded-Host and X-Forwarded-Proto are ignored, so nobody far away can write the
// address or host they like into the logs, the rate limits or the service URL.
//
// Thread-safety: the functions are pure; a TrustedProxies is read-only once built.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::relay {

struct AddressRange {
  boost::asio::ip::address network;
  unsigned prefixLength = 0;  // bits of network that must match
};

struct TrustedProxies {
  std::vector<AddressRange> ranges;
};

// The default list: a proxy on the same host.
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.0/8,::1";
TrustedProxies defaultTrustedProxies();

// Parses a comma-separated list of addresses and CIDR ranges ("10.0.0.0/8", "::1",
// "fd00::/8"); blanks around items are ignored and an empty list trusts nobody. Error:
// "'ITEM' is not an address or CIDR range".
util::Result<TrustedProxies> parseTrustedProxies(std::string_view list);

// True when address lies in one of the ranges. An IPv4-mapped IPv6 address counts as
// its IPv4 address.
bool isTrustedProxy(const TrustedProxies& proxies, const boost::asio::ip::address& address);

// The client of a request that came from a trusted proxy: the right-most address of
// X-Forwarded-For (all its header lines joined with commas, in order) that is not itself
// a trusted proxy; when every one is, the left-most. Without a usable X-Forwarded-For,
// X-Real-IP when it holds an address; else the peer. The walk stops at an item that is
// not an address, since nothing left of it was vouched for. Callers check that the peer
// is trusted first.
boost::asio::ip::address forwardedClient(const TrustedProxies& proxies,
                                         const boost::asio::ip::address& peer,
                                         std::string_view xForwardedFor, std::string_view xRealIp);

}  // namespace tiervale::relay
