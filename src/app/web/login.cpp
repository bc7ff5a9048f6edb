#include "app/web/login.h"

#include <simdjson.h>

#include <optional>

#include "nostr/crypto.h"
#include "nostr/event.h"
#include "relay/http/cookies.h"
#include "relay/http/form.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

// Reads the login event. Unlike a relay message, a login event may lack members (a signer
// need not fill in the id, which is never consulted): an absent member takes its empty
// value; a present one must have its JSON type.
std::optional<nostr::Event> readLoginEvent(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(json.data(), json.size()).get(obj)) return std::nullopt;
  nostr::Event ev;
  auto text = [&](const char* key, std::string& out) {
    simdjson::dom::element e;
    if (obj[key].get(e)) return true;  // absent
    std::string_view v;
    if (e.get(v)) return false;
    out.assign(v);
    return true;
  };
  auto integer = [&](const char* key, int64_t& out) {
    simdjson::dom::element e;
    if (obj[key].get(e)) return true;
    return !e.get(out);
  };
  if (!text("pubkey", ev.pubkey) || !text("sig", ev.sig) || !text("content", ev.content) ||
      !integer("created_at", ev.created_at) || !integer("kind", ev.kind))
    return std::nullopt;
  simdjson::dom::element tags;
  if (!obj["tags"].get(tags) && !tags.is_null()) {
    simdjson::dom::array list;
    if (tags.get(list)) return std::nullopt;
    for (simdjson::dom::element t : list) {
      simdjson::dom::array items;
      if (t.get(items)) return std::nullopt;
      nostr::Tag tag;
      for (simdjson::dom::element item : items) {
        std::string_view v;
        if (item.get(v)) return std::nullopt;
        tag.emplace_back(v);
      }
      ev.tags.push_back(std::move(tag));
    }
  }
  return ev;
}

}  // namespace

std::string getLoggedUser(const relay::HttpRequest& request, const Settings& s,
                          std::chrono::system_clock::time_point now) {
  std::optional<std::string> cookie = relay::findCookie(request, "nip98");
  if (!cookie) return {};
  std::optional<std::string> json = relay::decodeQueryComponent(*cookie);
  if (!json) return {};
  std::optional<nostr::Event> event = readLoginEvent(*json);
  if (!event) return {};
  const nostr::Tag* tag = nostr::firstTag(*event, "domain");
  if (!tag || (*tag)[1] != s.Domain) return {};
  if (event->kind != kLoginKind) return {};
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared without subtracting from created_at, which the cookie's holder chooses.
  if (event->created_at < nowSeconds - s.LoginMaxAge ||
      event->created_at > nowSeconds + kLoginFutureSeconds)
    return {};
  if (nostr::verifySignature(*event) != nostr::SigCheck::Ok) return {};
  return util::lowerHex(event->pubkey);
}

}  // namespace tiervale::app
