#include "relay/http/http.h"

#include "relay/http/streamed_body.h"

#include <strings.h>

namespace tiervale::relay {

// The view points into headers and is valid only while they stay unchanged. An absent header and
// an empty one look alike here; hasHeader tells them apart.
std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  return false;
}

HttpResponse errorReply(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

HttpResponse htmlReply(std::string body) {
  HttpResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

void Router::handle(std::string path, HttpHandler handler) {
  // Registering a path again replaces its earlier handler.
  routes_[std::move(path)] = std::move(handler);
}

void Router::handleMatching(std::string route, PathMatch match, HttpHandler handler) {
  families_.push_back({std::move(route), std::move(match), std::move(handler)});
}

void Router::handleStreamed(std::string method, std::string path, StreamedHandler handler) {
  streamed_.push_back({std::move(method), std::move(path), std::make_shared<StreamedHandler>(std::move(handler))});
}

const StreamedHandler* Router::findStreamed(std::string_view method, std::string_view path,
                                            std::string_view* route) const {
  for (const Streamed& s : streamed_) {
    if (s.method != method || s.path != path) continue;
    if (route) *route = s.path;
    return s.handler.get();
  }
  return nullptr;
}

const HttpHandler* Router::find(std::string_view path, std::string_view* route) const {
  auto it = routes_.find(std::string(path));
  if (it == routes_.end()) {
    for (const Family& f : families_) {
      if (!f.match(path)) continue;
      if (route) *route = f.route;
      return &f.handler;
    }
    it = routes_.find("/");
  }
  if (it == routes_.end()) return nullptr;
  if (route) *route = it->first;
  return &it->second;
}

}  // namespace tiervale::relay
