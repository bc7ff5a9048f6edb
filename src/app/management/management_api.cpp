#include "app/management/management_api.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "relay/http/http_auth.h"
#include "relay/limits/limits.h"

namespace tiervale::app {
namespace {

// The sizes are compared first: a view need not end in a null byte, and strncasecmp alone would
// accept a longer text with the same beginning.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

relay::HttpResponse rpcReply(int status, std::string body) {
  relay::HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(kManagementContentType)},
               {"Access-Control-Allow-Origin", "*"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

// An OPTIONS request without this header is no preflight and goes to the pages.
bool isPreflight(const relay::HttpRequest& request) {
  return request.method == "OPTIONS" && request.hasHeader("Access-Control-Request-Method");
}

// Browsers send a preflight because of the Authorization header and the JSON-RPC content type;
// both must be named here, or the call itself is never sent.
relay::HttpResponse preflightReply() {
  relay::HttpResponse r;
  r.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "POST"},
               {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
               {"Vary", "Origin"}};
  return r;
}

std::string tooLarge(int status) {
  if (status == 431)
    return rpcError("request header too large: a call's header may have at most " +
                    std::to_string(relay::kMaxHttpHeaderBytes) + " bytes");
  return rpcError("request too large: a call may have at most " + std::to_string(kMaxManagementBodyBytes) +
                  " bytes");
}

}  // namespace

bool isManagementCall(const relay::HttpRequest& request) {
  if (request.method != "POST" || request.path != "/") return false;
  std::string_view type = request.header("Content-Type");
  // Cuts the parameters off: "application/nostr+json+rpc ; charset=utf-8" leaves the media type
  // and a space, which trimmed removes. Without a semicolon, find gives npos and substr keeps the
  // whole value.
  return equalsNoCase(trimmed(type.substr(0, type.find(';'))), kManagementContentType);
}

relay::HttpResponse managementHandler(const ManagementDeps& deps, const relay::HttpRequest& request) {
  // A read replica is managed through its primary.
  if (deps.whitelist.isMirror()) return rpcReply(403, rpcError(deps.whitelist.replicaRefusal().message()));
  if (request.body.size() > kMaxManagementBodyBytes) return rpcReply(413, tooLarge(413));
  // The relay's own address: DOMAIN, with the scheme a trusted proxy reports, else the
  // one the domain implies (never from this request's Host).
  util::Result<std::string> caller = relay::checkHttpAuth(
      {request.header("Authorization"), request.method, request.serviceUrl, request.target, request.body},
      std::chrono::system_clock::now());
  if (!caller.ok()) return rpcReply(401, rpcError("unauthorized: " + caller.status().message()));
  util::Result<RpcCall> call = parseRpcCall(request.body);
  if (!call.ok()) return rpcReply(400, rpcError(call.status().message()));
  util::Result<std::string> result = callMethod(deps, *caller, request.ctx, *call);
  return rpcReply(200, result.ok() ? rpcResult(*result) : rpcError(result.status().message()));
}

void installManagementApi(relay::RelayConfig& config, ManagementDeps deps) {
  std::vector<int>& nips = config.info.supportedNips;
  nips.insert(nips.end(), {86, 98});
  std::sort(nips.begin(), nips.end());
  // Past the HTTP layer's bounds the header may be cut before its Content-Type: any POST
  // to "/" not of another type is taken for a call, since no page takes one.
  config.oversizedReply = [](const relay::HttpRequest& head, int status) -> std::optional<relay::HttpResponse> {
    if (head.method != "POST" || head.path != "/" || (head.hasHeader("Content-Type") && !isManagementCall(head)))
      return std::nullopt;
    return rpcReply(status, tooLarge(status));
  };
  relay::Router& router = config.router;
  const relay::HttpHandler* found = router.find("/");
  relay::HttpHandler pages = found ? *found : relay::HttpHandler();
  router.handle("/", [deps, pages](const relay::HttpRequest& request) {
    if (isManagementCall(request)) return managementHandler(deps, request);
    if (request.path == "/" && isPreflight(request)) return preflightReply();
    if (!pages) return relay::errorReply(404, "404 page not found");
    return pages(request);
  });
}

}  // namespace tiervale::app
