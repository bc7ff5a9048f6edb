#include "app/media/blob_auth.h"

#include <fmt/format.h>
#include <strings.h>

#include <optional>

#include "nostr/crypto.h"
#include "nostr/expiration.h"
#include "nostr/json_read.h"
#include "util/base64.h"

namespace tiervale::app {
namespace {

constexpr std::string_view kScheme = "Nostr ";

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

util::Status failed(std::string_view what) { return util::Status::error(std::string(what)); }

bool namesServer(const nostr::Event& ev, std::string_view domain) {
  std::string_view host = domain.substr(0, domain.rfind(':') == std::string_view::npos ? domain.size()
                                                                                     : domain.rfind(':'));
  bool any = false;
  for (const nostr::Tag& tag : ev.tags) {
    if (tag.size() < 2 || tag[0] != "server") continue;
    any = true;
    if (equalNoCase(tag[1], domain) || equalNoCase(tag[1], host)) return true;
  }
  return !any;
}

}  // namespace

bool BlobAuth::names(std::string_view sha256) const {
  for (const std::string& h : hashes)
    if (h == sha256) return true;
  return false;
}

util::Result<BlobAuth> checkBlobAuth(const BlobAuthRequest& r, int64_t now) {
  if (r.authorization.empty()) return failed("missing Authorization header");
  if (r.authorization.size() < kScheme.size() || !equalNoCase(r.authorization.substr(0, kScheme.size()), kScheme))
    return failed("Authorization must be \"Nostr\" and a base64 event");
  std::optional<std::string> json = util::base64Decode(r.authorization.substr(kScheme.size()));
  if (!json) return failed("Authorization is not base64");
  util::Result<nostr::Event> parsed = nostr::parseEvent(*json);
  if (!parsed.ok()) return util::Status::wrap("authorization event does not read", parsed.status());
  const nostr::Event& ev = *parsed;

  if (ev.kind != kBlobAuthKind) return failed(fmt::format("wrong kind: authorization must be kind {}", kBlobAuthKind));
  if (ev.created_at > now + kBlobAuthClockSkewSeconds) return failed("authorization is dated in the future");
  std::optional<int64_t> expiration = nostr::expirationOf(ev);
  if (!expiration) return failed("authorization has no expiration");
  if (*expiration <= now) return failed("authorization has expired");

  const nostr::Tag* t = nostr::firstTag(ev, "t");
  if (!t || (*t)[1] != r.verb) return failed(fmt::format("authorization is not for {} (t tag)", r.verb));
  BlobAuth auth;
  for (const nostr::Tag& tag : ev.tags)
    if (tag.size() >= 2 && tag[0] == "x") auth.hashes.push_back(tag[1]);
  const bool needed = r.verb == "upload" || r.verb == "delete" || !auth.hashes.empty();
  if (needed && (r.sha256.empty() ? auth.hashes.empty() : !auth.names(r.sha256)))
    return failed("authorization does not name this blob (x tag)");
  if (!namesServer(ev, r.domain)) return failed("authorization is for another server");

  if (nostr::computeId(ev) != ev.id) return failed("authorization id is computed incorrectly");
  switch (nostr::verifyCanonicalSignature(ev)) {
    case nostr::SigCheck::Ok:
      break;
    case nostr::SigCheck::Malformed:
      return failed("authorization signature is malformed");
    case nostr::SigCheck::Invalid:
      return failed("authorization signature is invalid");
  }
  auth.pubkey = ev.pubkey;
  return auth;
}

}  // namespace tiervale::app
