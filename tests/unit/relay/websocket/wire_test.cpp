/*
 * Fixes the exact bytes the relay sends: the websocket messages, the event frame shared between
 * subscriptions, and the information document with its CORS headers. Whole strings are compared,
 * so member order, escaping and the closing newline are part of what is tested. A change to any of
 * these in the writers has to be made here as well.
 */
#include "relay/websocket/wire.h"

#include <gtest/gtest.h>

#include "relay/http/info_document.h"

namespace tiervale::relay {
namespace {

TEST(Wire, MessageForms) {
  struct Case {
    std::string_view name, got, want;
  };
  const std::string ok = okMessage("ab", true, "");
  const std::string refused = okMessage("ab", false, "blocked: <x> & y");
  const std::string eose = eoseMessage("s\"1");
  const std::string closed = closedMessage("s", "unsupported: this relay does not support NIP-45");
  const std::string notice = noticeMessage("search is not supported");
  const std::string auth = authMessage("0011");
  const Case cases[] = {
      {"ok", ok, "[\"OK\",\"ab\",true,\"\"]\n"},
      {"ok false escaped", refused, "[\"OK\",\"ab\",false,\"blocked: \\u003cx\\u003e \\u0026 y\"]\n"},
      {"eose", eose, "[\"EOSE\",\"s\\\"1\"]\n"},
      {"closed", closed, "[\"CLOSED\",\"s\",\"unsupported: this relay does not support NIP-45\"]\n"},
      {"notice", notice, "[\"NOTICE\",\"search is not supported\"]\n"},
      {"auth", auth, "[\"AUTH\",\"0011\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Wire, EventFrameSplicesEachSubscription) {
  nostr::Event e;
  e.id = "1";
  e.pubkey = "2";
  e.created_at = 3;
  e.kind = 1;
  e.content = "<hi>";
  e.sig = "4";
  // Begins with its own comma because it is spliced in as it stands, after the last regular
  // member.
  e.extraMembers = ",\"extra\":true";
  // Left without the closing brace, so the expectations below can put the extra members between
  // the signature and the "}".
  const std::string body =
      "{\"id\":\"1\",\"pubkey\":\"2\",\"created_at\":3,\"kind\":1,\"tags\":[],"
      "\"content\":\"\\u003chi\\u003e\",\"sig\":\"4\"";
  // One frame serves several subscriptions: the event part stays the same and only the id in front
  // changes. The flag decides whether extraMembers is written; with false the object closes right
  // after sig.
  EventFrame live(e, true);
  EXPECT_EQ(live.forSubscription("a"), "[\"EVENT\",\"a\"," + body + ",\"extra\":true}]\n");
  EXPECT_EQ(live.forSubscription("b"), "[\"EVENT\",\"b\"," + body + ",\"extra\":true}]\n");
  EXPECT_EQ(EventFrame(e, false).forSubscription("a"), "[\"EVENT\",\"a\"," + body + "}]\n");
}

// Limits that are not set are left out rather than written as 0, and a version that is not set
// reads "n/a". The three booleans are written in either case.
TEST(InfoDocument, MembersInOrder) {
  InfoDocument info;
  info.name = "R&D";
  info.pubkey = "pk";
  info.software = "https://x";
  info.restrictedWrites = true;
  EXPECT_EQ(infoDocumentJson(info),
            "{\"name\":\"R\\u0026D\",\"description\":\"\",\"pubkey\":\"pk\",\"contact\":\"\","
            "\"supported_nips\":[1,9,11,40,42,70,77],\"software\":\"https://x\",\"version\":\"n/a\","
            "\"limitation\":{\"auth_required\":false,\"payment_required\":false,"
            "\"restricted_writes\":true},\"icon\":\"\"}\n");
  // The same document is extended, so the second expectation shows only what these fields add. The
  // new number goes after the default ones, and maxLimit fills both max_limit and default_limit
  // with 500.
  info.supportedNips.push_back(50);
  info.maxMessageLength = 512000;
  info.maxSubscriptions = 256;
  info.maxFilters = 20;
  info.maxSubidLength = 64;
  info.maxLimit = 500;
  EXPECT_EQ(infoDocumentJson(info),
            "{\"name\":\"R\\u0026D\",\"description\":\"\",\"pubkey\":\"pk\",\"contact\":\"\","
            "\"supported_nips\":[1,9,11,40,42,70,77,50],\"software\":\"https://x\",\"version\":\"n/a\","
            "\"limitation\":{\"max_message_length\":512000,\"max_subscriptions\":256,"
            "\"max_filters\":20,\"max_subid_length\":64,\"max_limit\":500,\"default_limit\":500,\"auth_required\":false,"
            "\"payment_required\":false,\"restricted_writes\":true},\"icon\":\"\"}\n");
}

TEST(InfoDocument, CorsHeaders) {
  // Joins the headers in the order they were added, so the comparisons check order and repeated
  // names too.
  auto headersOf = [](const HttpResponse& r) {
    std::string out;
    for (const auto& [k, v] : r.headers) out += k + "=" + v + ";";
    return out;
  };
  HttpRequest plain;
  plain.method = "GET";
  // Vary: Origin is sent even without an Origin header, since a cache must not hand this answer,
  // which lacks Access-Control-Allow-Origin, to a request from another origin.
  EXPECT_EQ(headersOf(infoDocumentReply(plain, "{}\n")),
            "Content-Type=application/nostr+json;Vary=Origin;");

  HttpRequest withOrigin = plain;
  withOrigin.headers = {{"Origin", "https://a.example"}};
  HttpResponse r = infoDocumentReply(withOrigin, "{}\n");
  EXPECT_EQ(headersOf(r),
            "Content-Type=application/nostr+json;Vary=Origin;Access-Control-Allow-Origin=*;");
  EXPECT_EQ(r.body, "{}\n");

  // An OPTIONS request with Access-Control-Request-Method is answered as a preflight: status 200,
  // no body and so no Content-Type. The requested method comes back in capitals, "put" as PUT,
  // while the header name is returned as sent.
  HttpRequest preflight;
  preflight.method = "OPTIONS";
  preflight.headers = {{"Origin", "https://a.example"},
                       {"Access-Control-Request-Method", "put"},
                       {"Access-Control-Request-Headers", "x-a"}};
  r = infoDocumentReply(preflight, "{}\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(headersOf(r),
            "Vary=Origin;Vary=Access-Control-Request-Method;Vary=Access-Control-Request-Headers;"
            "Access-Control-Allow-Origin=*;Access-Control-Allow-Methods=PUT;"
            "Access-Control-Allow-Headers=x-a;");
}

}  // namespace
}  // namespace tiervale::relay
