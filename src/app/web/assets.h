// The page scripts, embedded into the executable at build time (assets/ pins them: the npm
// packages by version and integrity, each file by its SHA-384), and their answers under
// /assets/, so that the pages need nothing from a third party.
//
// Thread-safety: the table is immutable; assetReply may run on any number of threads.
#pragma once

#include <span>
#include <string_view>

#include "relay/http/http.h"

namespace tiervale::app {

struct EmbeddedAsset {
  std::string_view key;      // "tailwind", "htmx" or "hyperscript"
  std::string_view path;     // where it is served, with its version: "/assets/htmx-1.9.6.min.js"
  std::string_view body;     // the file as published
  std::string_view gzipped;  // the same, gzip-compressed
  std::string_view sha384;   // of body, hex, as pinned
};

// Every embedded asset, in the manifest's order.
std::span<const EmbeddedAsset> embeddedAssets();

// The asset under key; the keys above always exist.
const EmbeddedAsset& embeddedAsset(std::string_view key);

// The answer to a request for the asset: the script with a year's immutable caching and an
// ETag (304 when If-None-Match names it), gzipped when Accept-Encoding allows gzip. GET
// only; anything else is 405.
relay::HttpResponse assetReply(const EmbeddedAsset& asset, const relay::HttpRequest& request);

// Adds a route for every embedded asset.
void registerAssetRoutes(relay::Router& router);

}  // namespace tiervale::app
