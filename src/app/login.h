// Web login: the visitor's identity from the signed login event (kind 27235, naming the
// relay's domain) that the page script keeps in the cookie "nip98".
//
// Thread-safety: stateless; may be called from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "relay/http.h"

namespace tiervale::app {

inline constexpr int64_t kLoginKind = 27235;

// The cookie's public key when the cookie holds a login event whose first "domain" tag
// equals domain byte for byte, of kind 27235, with a valid signature (its id field is
// not consulted). Every failure gives the empty text; nothing is logged.
std::string getLoggedUser(const relay::HttpRequest& request, std::string_view domain);

}  // namespace tiervale::app
