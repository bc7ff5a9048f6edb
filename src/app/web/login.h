// Web login: the visitor's identity from the signed login event (kind 27235, naming the
// relay's domain) that the page script keeps in the cookie "nip98".
//
// Thread-safety: stateless; may be called from any number of threads.
#pragma once

#include <chrono>
#include <string>

#include "app/settings.h"
#include "relay/http/http.h"

namespace tiervale::app {

inline constexpr int64_t kLoginKind = 27235;
// How far ahead of the server's clock a login event may be dated (a browser's clock may
// run a little fast).
inline constexpr int64_t kLoginFutureSeconds = 600;

// The cookie's public key, in lower case, when the cookie holds a login event whose first
// "domain" tag equals s.Domain byte for byte, of kind 27235, dated no more than
// s.LoginMaxAge seconds before now and no more than kLoginFutureSeconds after it, with a
// valid signature (its id field is not consulted). A login thus expires: a cookie taken
// from a browser or a log is not valid for ever. Every failure gives the empty text;
// nothing is logged.
std::string getLoggedUser(const relay::HttpRequest& request, const Settings& s,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tiervale::app
