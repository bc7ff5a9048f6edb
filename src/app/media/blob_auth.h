// Blossom's authorization: an "Authorization: Nostr <base64 event>" header whose kind
// 24242 event names what it allows (a "t" tag: get, upload, list, delete) and, for a
// blob, which one ("x" tags).
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

inline constexpr int64_t kBlobAuthKind = 24242;
// How far ahead of the relay's clock created_at may be (clocks differ a little).
inline constexpr int64_t kBlobAuthClockSkewSeconds = 60;

struct BlobAuthRequest {
  std::string_view authorization;  // the header's value ("" when absent)
  std::string_view verb;           // "get", "upload", "list", "delete"
  // The blob in question (lower-case hex); "" when the verb names none (list). upload
  // and delete need an x tag naming it; get, only when the event has x tags at all.
  std::string_view sha256;
  std::string_view domain;         // the relay's own DOMAIN, for "server" tags
};

struct BlobAuth {
  std::string pubkey;                // lower-case hex
  std::vector<std::string> hashes;   // the x tags' values
  bool names(std::string_view sha256) const;
};

// The key that signed the authorization and the blobs it names, or why not, in this order:
// "missing Authorization header"; the header is "Nostr " and base64; the event reads;
// kind 24242; created_at at most kBlobAuthClockSkewSeconds ahead ("authorization is
// dated in the future"); an expiration tag in the future ("authorization has expired",
// "authorization has no expiration"); the t tag is the verb; an x tag names the blob
// (an upload whose hash is not known yet: there is an x tag at all);
// server tags, when there are any, name this relay's domain (or its host without the
// port, in any case); id and signature verify.
util::Result<BlobAuth> checkBlobAuth(const BlobAuthRequest& request, int64_t now);

}  // namespace tiervale::app
