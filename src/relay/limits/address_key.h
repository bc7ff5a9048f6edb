// The key under which the per-address limits count a client: one host, as networks hand
// them out. An IPv4 address stands for itself; an IPv6 host is given a /64 and may use
// any address in it, so its clients are counted by the /64.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace tiervale::relay {

// "192.0.2.7" for 192.0.2.7 and for ::ffff:192.0.2.7; "2001:db8:1:2::/64" for every
// address in that /64; text that is not an address, unchanged.
std::string addressKey(std::string_view address);

}  // namespace tiervale::relay
