#include "relay/http/http_auth.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <strings.h>

#include <optional>

#include "nostr/crypto.h"
#include "nostr/json_read.h"
#include "util/base64.h"
#include "util/hex.h"

namespace tiervale::relay {
namespace {

constexpr std::string_view kScheme = "Nostr ";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test comes first because a string_view need not end in a null, so strncasecmp could
  // read past a shorter text.
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether u names serviceUrl + target, its scheme as given or as its WebSocket twin.
bool namesThisRequest(std::string_view u, std::string_view serviceUrl, std::string_view target) {
  // No address known, nothing names it.
  if (!serviceUrl.starts_with("http")) return false;
  std::string base(serviceUrl);
  // Its WebSocket twin: "https://h" is "wss://h", "http://h" is "ws://h".
  std::string twin = "ws" + base.substr(4);
  std::string_view rest;
  // Only the scheme and host are matched without regard to case; what follows them is compared
  // exactly below.
  if (startsWithNoCase(u, base))
    rest = u.substr(base.size());
  else if (startsWithNoCase(u, twin))
    rest = u.substr(twin.size());
  else
    return false;
  if (rest == target) return true;
  // "https://host" and "https://host/" are the same address.
  return target.starts_with('/') && (target.size() == 1 || target[1] == '?') && rest == target.substr(1);
}

util::Status failed(std::string_view what) { return util::Status::error(std::string(what)); }

}  // namespace

util::Result<std::string> checkHttpAuth(const HttpAuthRequest& r,
                                        std::chrono::system_clock::time_point now) {
  if (r.authorization.empty()) return failed("missing Authorization header");
  if (!startsWithNoCase(r.authorization, kScheme))
    return failed("Authorization must be \"Nostr\" and a base64 event");
  std::optional<std::string> json = util::base64Decode(r.authorization.substr(kScheme.size()));
  if (!json) return failed("Authorization is not base64");
  util::Result<nostr::Event> parsed = nostr::parseEvent(*json);
  if (!parsed.ok()) return util::Status::wrap("Authorization event does not read", parsed.status());
  const nostr::Event& ev = *parsed;

  if (ev.kind != kHttpAuthKind) return failed(fmt::format("wrong kind: must be {}", kHttpAuthKind));
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared without subtracting from created_at, which the sender chooses.
  if (ev.created_at < nowSeconds - kHttpAuthWindowSeconds)
    return failed(fmt::format("created_at is too old: more than {} s before the relay's clock",
                              kHttpAuthWindowSeconds));
  if (ev.created_at > nowSeconds + kHttpAuthWindowSeconds)
    return failed(fmt::format("created_at is in the future: more than {} s after the relay's clock",
                              kHttpAuthWindowSeconds));

  const std::string expected = std::string(r.serviceUrl) + std::string(r.target);
  const nostr::Tag* u = nostr::firstTag(ev, "u");
  if (!u) return failed("missing u tag: must be " + expected);
  if (!namesThisRequest((*u)[1], r.serviceUrl, r.target)) return failed("wrong u tag: must be " + expected);

  const nostr::Tag* method = nostr::firstTag(ev, "method");
  if (!method) return failed(fmt::format("missing method tag: must be {}", r.method));
  if ((*method)[1].size() != r.method.size() ||
      strncasecmp((*method)[1].data(), r.method.data(), r.method.size()) != 0)
    return failed(fmt::format("wrong method tag: must be {}", r.method));

  const nostr::Tag* payload = nostr::firstTag(ev, "payload");
  if (!payload) return failed("missing payload tag: must be the SHA-256 of the body");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), digest);
  if ((*payload)[1] != util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)))
    return failed("wrong payload tag: must be the SHA-256 of the body, in lower-case hex");

  if (nostr::computeId(ev) != ev.id) return failed("id is computed incorrectly");
  switch (nostr::verifyCanonicalSignature(ev)) {
    case nostr::SigCheck::Ok:
      break;
    case nostr::SigCheck::Malformed:
      return failed("signature is malformed: pubkey and sig must be lower-case hex");
    case nostr::SigCheck::Invalid:
      return failed("signature is invalid");
  }
  return ev.pubkey;
}

}  // namespace tiervale::relay
