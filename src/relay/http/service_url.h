// The relay's own address, taken from the domain it is configured with (DOMAIN: host, with
// port if any), and the NIP-42 check of a client's "relay" tag against it. No request's
// Host header enters either: a client cannot choose the address that others must name.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tiervale::relay {

// scheme "://" domain. The scheme is forwardedProto's first item when it is "http" or
// "https" (any case; only a trusted proxy's X-Forwarded-Proto reaches here); otherwise
// "http" for "localhost", for a domain holding a colon, or for one that reads as a decimal
// integer once its dots are removed (a bare IPv4 address); otherwise "https".
std::string serviceUrlFor(std::string_view domain, std::string_view forwardedProto);

// Whether url names the relay at domain: scheme ws or wss (any case), no user info, the
// host equal to domain's ignoring case, the same port (an absent one is the scheme's
// default, 80 or 443, on either side), the path empty or "/", no query and no fragment.
// A url or a domain that does not parse never matches.
bool namesRelay(std::string_view url, std::string_view domain);

}  // namespace tiervale::relay
