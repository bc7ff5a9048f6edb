// Plain HTTP request and response records for the web handlers, and the router that
// sends exact paths to their handlers, path families to theirs and every other path to
// the "/" handler.
//
// Thread-safety: routes are added before serving; lookups may then run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/http/file_body.h"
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
  // When set, the body is this slice of a file instead (Content-Length its length).
  std::optional<FileSlice> file;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using PathMatch = std::function<bool(std::string_view path)>;
struct BodyStart;
using StreamedHandler = std::function<BodyStart(const HttpRequest& head)>;  // streamed_body.h

// status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// body message + "\n".
HttpResponse errorReply(int status, std::string_view message);
// 200 with Content-Type "text/html; charset=utf-8".
HttpResponse htmlReply(std::string body);

class Router {
 public:
  // Exact path; "/" is also the handler of every path no other route claims.
  void handle(std::string path, HttpHandler handler);
  // A family of paths (those match accepts) that no exact path claims, asked in the order
  // added; route names it in the request counts.
  void handleMatching(std::string route, PathMatch match, HttpHandler handler);
  // Requests of that method and exact path whose body is streamed to the handler's sink
  // (streamed_body.h) instead of read whole; other methods take the ordinary routes.
  void handleStreamed(std::string method, std::string path, StreamedHandler handler);
  // The handler for a path, or nullptr when nothing (not even "/") is registered. route,
  // when given, receives the name of what answers (valid while the router is).
  const HttpHandler* find(std::string_view path, std::string_view* route = nullptr) const;
  const StreamedHandler* findStreamed(std::string_view method, std::string_view path,
                                      std::string_view* route = nullptr) const;

 private:
  struct Family {
    std::string route;
    PathMatch match;
    HttpHandler handler;
  };
  struct Streamed {
    std::string method, path;
    std::shared_ptr<StreamedHandler> handler;
  };
  std::unordered_map<std::string, HttpHandler> routes_;
  std::vector<Family> families_;
  std::vector<Streamed> streamed_;
};

}  // namespace tiervale::relay
