// NIP-98: whether an HTTP request's Authorization header proves a key for this request.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tiervale::relay {

inline constexpr int64_t kHttpAuthKind = 27235;
// Largest distance between the event's created_at and now, either way.
inline constexpr int64_t kHttpAuthWindowSeconds = 60;

struct HttpAuthRequest {
  std::string_view authorization;  // the Authorization header's value ("" when absent)
  std::string_view method;         // the request's method
  std::string_view serviceUrl;     // the relay's own "http(s)://host"
  std::string_view target;         // path and query as requested ("/")
  std::string_view body;
};

// The key (lower-case hex) that signed the request's authorization, or what failed, in
// this order: the header is "Nostr " and the base64 text of an event; the event reads;
// kind 27235; created_at within kHttpAuthWindowSeconds of now; the first u tag names
// serviceUrl with target, in its http(s) or its ws(s) form, scheme and host in any case,
// the slash of a bare "/" optional; the first method tag equals the request's method
// (any case); the first payload tag is the lower-case hex SHA-256 of the body (required,
// also for an empty body); the id is the event's own; the key and signature are
// lower-case hex and the signature verifies, as for an event published to the relay.
// Error texts name the check: "wrong u tag: must be http://host/", "created_at is too
// old: more than 60 s before the relay's clock", "signature is invalid", ...
util::Result<std::string> checkHttpAuth(const HttpAuthRequest& request,
                                        std::chrono::system_clock::time_point now);

}  // namespace tiervale::relay
