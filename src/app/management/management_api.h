// Relay management from clients: JSON-RPC over HTTP POST to the relay's own URL ("/")
// with Content-Type application/nostr+json+rpc, authorized by NIP-98
// (relay/http/http_auth.h). Everything else at "/" reaches the pages as before.
//
// Answers, all with Content-Type application/nostr+json+rpc and
// Access-Control-Allow-Origin "*" (the authorization is the signed header, never a
// cookie, so any admin page may call): 413 {"error": ...} for a body over
// kMaxManagementBodyBytes; 401 {"error": "unauthorized: <the failed check>"}; 400 for a
// body that is no call; else 200 with {"result": ...} or {"error": ...}
// (management_methods.h). A CORS preflight at "/" is answered for POST with the
// Authorization and Content-Type headers.
//
// Thread-safety: as the methods.
#pragma once

#include <cstddef>

#include "app/management/management_methods.h"
#include "relay/http/http.h"
#include "relay/relay_config.h"

namespace tiervale::app {

// Calls are small (a key or an id and a reason); the bound keeps a stranger from making
// the relay hash and parse large bodies before the signature is known to be good.
inline constexpr size_t kMaxManagementBodyBytes = 64 * 1024;

inline constexpr std::string_view kManagementContentType = "application/nostr+json+rpc";

// A POST to "/" whose Content-Type's media type is application/nostr+json+rpc (any case,
// parameters allowed).
bool isManagementCall(const relay::HttpRequest& request);

relay::HttpResponse managementHandler(const ManagementDeps& deps, const relay::HttpRequest& request);

// Puts the API in front of the "/" route already registered (the pages), which keeps
// every other request, and lists 86 and 98 among the supported NIPs. deps must outlive
// the router.
void installManagementApi(relay::RelayConfig& config, ManagementDeps deps);

}  // namespace tiervale::app
