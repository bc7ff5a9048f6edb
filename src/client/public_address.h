// Whether an IP address is one that relay URLs taken from outside may make the server
// connect to: a globally routed unicast address, not loopback, private, link-local,
// carrier-grade NAT, multicast, documentation, benchmarking or otherwise reserved space.
// IPv4 addresses carried inside IPv6 (mapped, compatible, NAT64) are judged as IPv4.
//
// Thread-safety: pure function.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace tiervale::client {

bool isPublicAddress(const boost::asio::ip::address& address);

}  // namespace tiervale::client
