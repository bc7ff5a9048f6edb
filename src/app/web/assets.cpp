/*
 * Answers requests for the embedded scripts. registerAssetRoutes binds each table entry to its
 * path, and assetReply settles a request in order: the method, then whether the client already
 * holds the content, then the gzipped or the plain body. Two small parsers of comma-separated
 * headers make the last two decisions.
 */
#include "app/web/assets.h"

#include <strings.h>

#include <cstdlib>
#include <string>

namespace tiervale::app {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding value allows gzip: a "gzip" (or "*") coding whose q is not 0.
bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    // Without a comma, find gives npos and the item is the whole rest; the next line then empties
    // header, which ends the loop.
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (!(coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0) && coding != "*")
      continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    // A parameter that is not a q value sets no limit, so the coding counts as allowed.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    // Copied because strtod needs a terminated string, which a view into the header is not. Text
    // that is no number reads as 0.
    std::string q(trim(param.substr(2)));
    if (std::strtod(q.c_str(), nullptr) > 0) return true;
  }
  return false;
}

// Whether If-None-Match names the tag (or is "*"); weak tags compare as strong ones here,
// since every form of an asset has the same content.
bool namesTag(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == tag || item == "*") return true;
  }
  return false;
}

}  // namespace

const EmbeddedAsset& embeddedAsset(std::string_view key) {
  for (const EmbeddedAsset& asset : embeddedAssets())
    if (asset.key == key) return asset;
  std::abort();  // a key the manifest does not have is a build fault
}

relay::HttpResponse assetReply(const EmbeddedAsset& asset, const relay::HttpRequest& request) {
  if (request.method != "GET") {
    relay::HttpResponse refused = relay::errorReply(405, "method not allowed");
    refused.headers.emplace_back("Allow", "GET");
    return refused;
  }
  // The quotes are part of the tag, and namesTag compares with them included.
  const std::string tag = "\"" + std::string(asset.sha384.substr(0, 32)) + "\"";
  relay::HttpResponse r;
  // Set before the 304 is decided, so that answer carries them too.
  r.headers = {{"Cache-Control", "public, max-age=31536000, immutable"},
               {"ETag", tag},
               {"Vary", "Accept-Encoding"}};
  if (namesTag(request.header("If-None-Match"), tag)) {
    r.status = 304;
    return r;
  }
  r.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  bool gzip = acceptsGzip(request.header("Accept-Encoding"));
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  // Both forms go out under the same tag; Vary tells caches to keep them apart.
  r.body = gzip ? asset.gzipped : asset.body;
  return r;
}

void registerAssetRoutes(relay::Router& router) {
  // Captures a reference to the table's own element, not to a copy made by the loop, so it
  // outlasts the loop.
  for (const EmbeddedAsset& asset : embeddedAssets())
    router.handle(std::string(asset.path),
                  [&asset](const relay::HttpRequest& request) { return assetReply(asset, request); });
}

}  // namespace tiervale::app
