/*
 * Checks the verification of a signed Nostr event sent in the Authorization header of an HTTP
 * request. Each header starts from one valid template event, which a case changes either before
 * signing, so that id and signature still fit, or afterwards, so that they no longer do. The
 * result goes through check(), which fixes the time, the method and the body, and defaults the
 * service and target. A refusal can thus be traced to the one point a case has changed, and a
 * success must give the signer's public key.
 */
#include "relay/http/http_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>

#include "nostr/crypto.h"
#include "nostr/json_write.h"
#include "util/hex.h"

namespace tiervale::relay {
namespace {

using Clock = std::chrono::system_clock;

constexpr int64_t kNowSeconds = 1'700'000'000;
// The time is handed to the check as an argument, so the edges of the time window can be tested to
// the second, whenever the test runs.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(kNowSeconds));
constexpr std::string_view kBody = R"({"method":"supportedmethods","params":[]})";
const nostr::KeyPair kKey = nostr::generateKeyPair();

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string base64(std::string_view text) {
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a zero byte that needs room too. For 5 bytes the buffer is 4 * 2 + 1 = 9; the call returns 8,
  // and the resize drops the zero byte.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

nostr::Event template27235() {
  nostr::Event e;
  e.kind = 27235;
  e.created_at = kNowSeconds;
  // The cases reach these tags by position, 0 for u, 1 for method and 2 for payload, so their
  // order must stay as it is.
  e.tags = {{"u", "https://relay.example.org/"}, {"method", "POST"}, {"payload", sha256Hex(kBody)}};
  return e;
}

// The header for the template after change, signed; afterSigning may then spoil it.
std::string header(const std::function<void(nostr::Event&)>& change,
                   const std::function<void(nostr::Event&)>& afterSigning = nullptr) {
  // Signing comes after change and fills in what depends on the content, so such an event is sound
  // in itself. What afterSigning alters is no longer covered, and that is how the id and signature
  // checks are reached.
  nostr::Event e = template27235();
  change(e);
  EXPECT_TRUE(nostr::signEvent(e, kKey.secretHex));
  if (afterSigning) afterSigning(e);
  return "Nostr " + base64(nostr::eventToJson(e));
}

util::Result<std::string> check(const std::string& authorization, std::string_view service = "https://relay.example.org",
                                std::string_view target = "/") {
  return checkHttpAuth({authorization, "POST", service, target, kBody}, kNow);
}

TEST(CheckHttpAuth, AcceptedForms) {
  struct Case {
    std::string_view name;
    std::string_view service;
    std::string_view u;
  };
  // The service URL is given in its http or https form, yet the event may name the matching ws or
  // wss address, leave out the slash of the root path, or write scheme and host in capitals.
  const Case cases[] = {
      {"https with slash", "https://relay.example.org", "https://relay.example.org/"},
      {"https without slash", "https://relay.example.org", "https://relay.example.org"},
      {"wss with slash", "https://relay.example.org", "wss://relay.example.org/"},
      {"wss without slash", "https://relay.example.org", "wss://relay.example.org"},
      {"host in capitals", "https://relay.example.org", "HTTPS://Relay.Example.ORG/"},
      {"served plainly", "http://127.0.0.1:3334", "http://127.0.0.1:3334"},
      {"served plainly, ws", "http://127.0.0.1:3334", "ws://127.0.0.1:3334/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = check(header([&](nostr::Event& e) { e.tags[0][1] = std::string(c.u); }), c.service);
    ASSERT_TRUE(key.ok()) << key.status().message();
    EXPECT_EQ(*key, kKey.publicHex);
  }
  // Edges of the window, a method in lower case, the scheme word in another case.
  for (int64_t shift : {-60, 60})
    EXPECT_TRUE(check(header([&](nostr::Event& e) { e.created_at += shift; })).ok()) << shift;
  EXPECT_TRUE(check(header([](nostr::Event& e) { e.tags[1][1] = "post"; })).ok());
  // Six characters are the length of "Nostr " with its blank, so only the scheme word is replaced.
  EXPECT_TRUE(check("nostr " + header([](nostr::Event&) {}).substr(6)).ok());
  // Unpadded base64 reads too.
  std::string unpadded = header([](nostr::Event& e) { e.content = "x"; });
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_TRUE(check(unpadded).ok());
}

// Each case breaks one rule and expects the message of that rule. The window is 60 seconds to
// either side and includes its edges: a shift of 60 is accepted in the test above, and 61 is
// refused here.
TEST(CheckHttpAuth, EachCheckNamed) {
  using Change = std::function<void(nostr::Event&)>;
  const auto none = [](nostr::Event&) {};
  const nostr::KeyPair other = nostr::generateKeyPair();
  struct Case {
    std::string_view name;
    std::string authorization;
    std::string_view want;
  };
  auto with = [](const Change& change) { return header(change); };
  auto spoiled = [&](const Change& after) { return header(none, after); };
  // The extreme created_at guards the arithmetic: subtracting INT64_MIN from the present time does
  // not fit in 64 bits, and the event must still come out as too old. In the case of two u tags
  // the wrong one is put in front, and the right one behind it must not rescue the request.
  const Case cases[] = {
      {"no header", "", "missing Authorization header"},
      {"other scheme", "Bearer " + header(none).substr(6), "Authorization must be"},
      {"not base64", "Nostr ***", "Authorization is not base64"},
      {"not an event", "Nostr " + base64("[1,2]"), "Authorization event does not read: "},
      {"wrong kind", with([](nostr::Event& e) { e.kind = 22242; }), "wrong kind: must be 27235"},
      {"61 s old", with([](nostr::Event& e) { e.created_at -= 61; }), "created_at is too old"},
      {"61 s ahead", with([](nostr::Event& e) { e.created_at += 61; }), "created_at is in the future"},
      {"extreme created_at", with([](nostr::Event& e) { e.created_at = INT64_MIN; }), "created_at is too old"},
      {"no u tag", with([](nostr::Event& e) { e.tags.erase(e.tags.begin()); }),
       "missing u tag: must be https://relay.example.org/"},
      {"other host", with([](nostr::Event& e) { e.tags[0][1] = "https://elsewhere.example.org/"; }),
       "wrong u tag: must be https://relay.example.org/"},
      {"host as a prefix", with([](nostr::Event& e) { e.tags[0][1] = "https://relay.example.org.evil/"; }),
       "wrong u tag"},
      {"plain scheme for a TLS relay", with([](nostr::Event& e) { e.tags[0][1] = "http://relay.example.org/"; }),
       "wrong u tag"},
      {"other path", with([](nostr::Event& e) { e.tags[0][1] = "https://relay.example.org/reports"; }),
       "wrong u tag"},
      {"first u tag decides",
       with([](nostr::Event& e) { e.tags.insert(e.tags.begin(), {"u", "https://elsewhere/"}); }), "wrong u tag"},
      {"no method tag", with([](nostr::Event& e) { e.tags.erase(e.tags.begin() + 1); }),
       "missing method tag: must be POST"},
      {"wrong method", with([](nostr::Event& e) { e.tags[1][1] = "GET"; }), "wrong method tag: must be POST"},
      {"no payload tag", with([](nostr::Event& e) { e.tags.pop_back(); }), "missing payload tag"},
      {"hash of another body", with([](nostr::Event& e) { e.tags[2][1] = sha256Hex("{}"); }),
       "wrong payload tag"},
      {"hash in capitals",
       with([](nostr::Event& e) {
         // This happens before signing, so the event itself is valid; the payload hash is compared
         // as text, and capitals do not match.
         for (char& c : e.tags[2][1]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "wrong payload tag"},
      {"content changed after signing", spoiled([](nostr::Event& e) { e.content = "x"; }),
       "id is computed incorrectly"},
      {"signature in capitals",
       spoiled([](nostr::Event& e) {
         // The id does not cover the signature, so the id check still passes and the form of the
         // signature is what gets refused.
         for (char& c : e.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "signature is malformed"},
      {"another key's signature",
       spoiled([&](nostr::Event& e) {
         // A copy is signed with the other key and only its signature is taken over. It is well
         // formed, and the id and public key stay untouched, so nothing but the verification
         // itself can fail.
         nostr::Event theirs = e;
         ASSERT_TRUE(nostr::signEvent(theirs, other.secretHex));
         e.sig = theirs.sig;
       }),
       "signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = check(c.authorization);
    ASSERT_FALSE(key.ok());
    // The expected texts are prefixes, because some messages go on with details, such as why the
    // event does not read.
    EXPECT_TRUE(key.status().message().starts_with(c.want)) << key.status().message();
  }
}

TEST(CheckHttpAuth, NoServiceUrlNoMatch) {
  // A relay path alone must not pass for a relay whose own address is unknown.
  auto u = [](nostr::Event& e) { e.tags[0][1] = "/"; };
  // With an empty service URL, service and target joined would be just "/", the same as the u tag,
  // so a plain comparison would let this through.
  EXPECT_FALSE(check(header(u), "", "/").ok());
}

TEST(CheckHttpAuth, TargetWithQuery) {
  // The text is captured by value because the returned function is used after the call that made
  // it has ended.
  auto u = [](std::string text) { return [text](nostr::Event& e) { e.tags[0][1] = text; }; };
  // The query is part of the address that was signed. The slash before it may be left out, but a u
  // tag without the query does not match.
  EXPECT_TRUE(check(header(u("https://relay.example.org/?a=1")), "https://relay.example.org", "/?a=1").ok());
  EXPECT_TRUE(check(header(u("https://relay.example.org?a=1")), "https://relay.example.org", "/?a=1").ok());
  EXPECT_FALSE(check(header(u("https://relay.example.org/")), "https://relay.example.org", "/?a=1").ok());
}

}  // namespace
}  // namespace tiervale::relay
