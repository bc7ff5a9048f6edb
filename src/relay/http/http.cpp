/*
 * Implements header lookup on a request, two ready-made replies and the router's path table, where
 * an unmatched path falls back to the "/" entry.
 */
#include "relay/http/http.h"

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

const HttpHandler* Router::find(std::string_view path, std::string_view* route) const {
  auto it = routes_.find(std::string(path));
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) return nullptr;
  if (route) *route = it->first;
  return &it->second;
}

}  // namespace tiervale::relay
