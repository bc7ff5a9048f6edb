// The relay's own public address, learned from the first HTTP request, and the NIP-42
// comparison of a client's "relay" tag against it.
//
// Thread-safety: the free functions are pure; ServiceUrl may be used from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tiervale::relay {

// scheme "://" host. host is xForwardedHost when not empty, else host. The scheme is
// xForwardedProto when not empty; otherwise "http" for "localhost", for a host holding a
// colon, or for one that reads as a decimal integer once its dots are removed (a bare
// IPv4 address); otherwise "https".
std::string serviceUrlFor(std::string_view host, std::string_view xForwardedHost,
                          std::string_view xForwardedProto);

// The WebSocket address of a service URL: its first "http" replaced by "ws".
std::string relayAddressOf(std::string_view serviceUrl);

// True when both addresses, after dropping one trailing slash and lower-casing, parse as
// URLs with equal scheme, host (with port) and path. An address that does not parse never
// matches.
bool sameRelayAddress(std::string_view tagValue, std::string_view expected);

// Set once, by the first request; later requests do not change it.
class ServiceUrl {
 public:
  void setOnce(std::string_view host, std::string_view xForwardedHost,
               std::string_view xForwardedProto);
  std::string get() const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;  // guarded by mu_
  std::string url_;   // guarded by mu_
};

}  // namespace tiervale::relay
