// Blossom's HTTP face on the relay's own port:
//   GET|HEAD /<sha256>[.ext]   the blob (ranges, ETag, a year's immutable cache)
//   PUT /upload                an upload (streamed), answered with the blob descriptor
//   HEAD /upload               whether an upload would be taken (X-SHA-256,
//                              X-Content-Length, X-Content-Type)
//   DELETE /<sha256>[.ext]     the uploader's, or a moderator's above it
//   GET /list/<pubkey>         the key's blobs (since, until)
//   OPTIONS on any of them     the CORS preflight
// Every answer carries Access-Control-Allow-Origin "*"; every refusal its 4xx or 5xx
// with X-Reason. A blob of a type a browser would run (media_type.h) is served as an
// attachment under "Content-Security-Policy: sandbox", so it can never run script on the
// origin that holds the login cookie; every blob carries "X-Content-Type-Options: nosniff".
//
// Thread-safety: the handlers run on the web pool, any number at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/media/media_service.h"
#include "relay/http/http.h"

namespace tiervale::app {

// The hash a blob path names, in lower case: "/" then 64 hex digits (either case) and an
// optional extension of 1 to 16 letters and digits after a dot; nullopt for any other path.
std::optional<std::string> blobPathHash(std::string_view path);

// A Range header read against a blob of size bytes: no range (the whole blob, also for
// a form we do not serve, such as several ranges), one satisfiable slice, or none
// satisfiable (416).
struct ByteRange {
  enum class Kind { Whole, Slice, Unsatisfiable } kind = Kind::Whole;
  uint64_t offset = 0;
  uint64_t length = 0;
};
ByteRange parseByteRange(std::string_view header, uint64_t size);

// The media routes on the public router; media must outlive it.
void registerMediaRoutes(relay::Router& router, MediaService& media);

}  // namespace tiervale::app
