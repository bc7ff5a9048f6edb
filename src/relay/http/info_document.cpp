/*
 * Writes the relay's information document as JSON text and builds the HTTP answers that carry it.
 * infoDocumentJson appends the members to one string, with helpers that place commas in opposite
 * ways, so the order of its calls matters. infoDocumentReply takes finished text and copies it
 * into the body, or answers a preflight with headers alone.
 */
#include "relay/http/info_document.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "nostr/json_write.h"

namespace tiervale::relay {
namespace {

// OPTIONS is not in the list, so a preflight asking for it gets no permission.
constexpr std::array<std::string_view, 6> kAllowedMethods = {"HEAD", "GET",   "POST",
                                                             "PUT",  "PATCH", "DELETE"};

void member(std::string& out, std::string_view name, std::string_view value) {
  // Puts the comma before the member, unless out holds only the opening brace.
  if (out.size() > 1) out += ',';
  nostr::appendWireString(out, name);
  out += ':';
  nostr::appendWireString(out, value);
}

// "name":n, (with its comma) when n is set.
void bound(std::string& out, std::string_view name, int64_t n) {
  // Zero or a negative number means no bound is set, and the member is left out.
  if (n <= 0) return;
  nostr::appendWireString(out, name);
  out += ':' + std::to_string(n) + ',';
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string infoDocumentJson(const InfoDocument& info) {
  std::string out = "{";
  member(out, "name", info.name);
  member(out, "description", info.description);
  member(out, "pubkey", info.pubkey);
  // The one text member dropped when empty; the others are written as "".
  if (!info.self.empty()) member(out, "self", info.self);
  member(out, "contact", info.contact);
  out += ",\"supported_nips\":[";
  for (size_t i = 0; i < info.supportedNips.size(); i++)
    out += (i ? "," : "") + std::to_string(info.supportedNips[i]);
  out += ']';
  member(out, "software", info.software);
  member(out, "version", info.version);
  out += ",\"limitation\":{";
  bound(out, "max_message_length", info.maxMessageLength);
  bound(out, "max_subscriptions", info.maxSubscriptions);
  bound(out, "max_filters", info.maxFilters);
  bound(out, "max_subid_length", info.maxSubidLength);
  bound(out, "max_limit", info.maxLimit);
  bound(out, "default_limit", info.maxLimit);
  // Needs no comma of its own: what precedes it is either the opening brace or a bound's trailing
  // comma, as in {"max_filters":10,"auth_required":false. This member must therefore stay after
  // the bounds and always be written.
  out += "\"auth_required\":";
  out += info.authRequired ? "true" : "false";
  out += ",\"payment_required\":";
  out += info.paymentRequired ? "true" : "false";
  out += ",\"restricted_writes\":";
  out += info.restrictedWrites ? "true" : "false";
  out += '}';
  member(out, "icon", info.icon);
  out += "}\n";
  return out;
}

HttpResponse infoDocumentReply(const HttpRequest& request, const std::string& documentJson) {
  HttpResponse r;
  bool hasOrigin = request.hasHeader("Origin");
  if (request.method == "OPTIONS" && request.hasHeader("Access-Control-Request-Method")) {
    // Set even when permission is refused, since the answer depends on these request headers and a
    // cache must keep the variants apart.
    r.headers = {{"Vary", "Origin"},
                 {"Vary", "Access-Control-Request-Method"},
                 {"Vary", "Access-Control-Request-Headers"}};
    std::string method = upper(request.header("Access-Control-Request-Method"));
    bool allowed = std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) !=
                   kAllowedMethods.end();
    // Otherwise the answer has no Access-Control-Allow-Origin, which a browser takes as a refusal.
    if (hasOrigin && allowed) {
      r.headers.emplace_back("Access-Control-Allow-Origin", "*");
      r.headers.emplace_back("Access-Control-Allow-Methods", method);
      std::string_view asked = request.header("Access-Control-Request-Headers");
      if (!asked.empty()) r.headers.emplace_back("Access-Control-Allow-Headers", asked);
    }
    return r;
  }
  // Vary is sent without an Origin too, so that a cache does not hand that answer, which lacks the
  // CORS header, to a cross-origin page.
  r.headers = {{"Content-Type", "application/nostr+json"}, {"Vary", "Origin"}};
  if (hasOrigin) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.body = documentJson;
  return r;
}

}  // namespace tiervale::relay
