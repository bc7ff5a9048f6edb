// Plain HTTP request and response records for the web handlers, and the router that
// sends exact paths to their handlers and every other path to the "/" handler.
//
// Thread-safety: routes are added before serving; lookups may then run concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/context.h"

namespace tiervale::relay {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target before '?'
  std::string query;   // target after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // The client's address under the trusted-proxy rule (text form). Forwarding headers
  // from a peer that is not a trusted proxy are not among headers.
  std::string clientAddress;
  // The relay's own address, from its domain and a trusted proxy's X-Forwarded-Proto
  // (service_url.h), never from this request's Host: what pages show as the relay's URL.
  std::string serviceUrl;
  util::Context ctx = util::Context::background();  // ends when the request is done

  // The first header of that name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// body message + "\n".
HttpResponse errorReply(int status, std::string_view message);
// 200 with Content-Type "text/html; charset=utf-8".
HttpResponse htmlReply(std::string body);

class Router {
 public:
  // Exact path; "/" is also the handler of every path no other route claims.
  void handle(std::string path, HttpHandler handler);
  // The handler for a path, or nullptr when nothing (not even "/") is registered. route,
  // when given, receives the registered path that answers (valid while the router is).
  const HttpHandler* find(std::string_view path, std::string_view* route = nullptr) const;

 private:
  std::unordered_map<std::string, HttpHandler> routes_;
};

}  // namespace tiervale::relay
