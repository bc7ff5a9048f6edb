#include "app/media/blob_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "nostr/crypto.h"
#include "nostr/json_write.h"

namespace tiervale::app {
namespace {

constexpr int64_t kNow = 1'700'000'000;
const nostr::KeyPair kKey = nostr::generateKeyPair();
const std::string kHash(64, 'a'), kOther(64, 'b');

std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An upload authorization for kHash after change, signed; afterSigning may spoil it.
std::string header(const std::function<void(nostr::Event&)>& change,
                   const std::function<void(nostr::Event&)>& afterSigning = nullptr) {
  nostr::Event e;
  e.kind = kBlobAuthKind;
  e.created_at = kNow - 10;
  e.content = "Upload a picture";
  e.tags = {{"t", "upload"}, {"x", kHash}, {"expiration", std::to_string(kNow + 600)}};
  change(e);
  EXPECT_TRUE(nostr::signEvent(e, kKey.secretHex));
  if (afterSigning) afterSigning(e);
  return "Nostr " + base64(nostr::eventToJson(e));
}

TEST(CheckBlobAuth, AcceptedForms) {
  struct Case {
    std::string_view name;
    std::function<void(nostr::Event&)> change;
    std::string_view verb, sha, domain;
  };
  const Case cases[] = {
      {"upload naming the blob", [](nostr::Event&) {}, "upload", kHash, "relay.example.org"},
      {"upload before the hash is known", [](nostr::Event&) {}, "upload", "", "relay.example.org"},
      {"several x tags", [](nostr::Event& e) { e.tags.insert(e.tags.begin() + 1, {"x", kOther}); }, "upload", kHash, "r"},
      {"a little ahead of our clock", [](nostr::Event& e) { e.created_at = kNow + 30; }, "upload", kHash, "r"},
      {"server tag with the port dropped",
       [](nostr::Event& e) { e.tags.push_back({"server", "Relay.Example.org"}); }, "upload", kHash, "relay.example.org:8443"},
      {"get without x tags", [](nostr::Event& e) { e.tags = {{"t", "get"}, {"expiration", std::to_string(kNow + 60)}}; },
       "get", kOther, "r"},
      {"list", [](nostr::Event& e) { e.tags[0][1] = "list"; }, "list", "", "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkBlobAuth({header(c.change), c.verb, c.sha, c.domain}, kNow);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->pubkey, kKey.publicHex);
  }
}

TEST(CheckBlobAuth, EachCheckNamed) {
  struct Case {
    std::string_view name;
    std::string authorization;
    std::string_view verb, sha, error;
  };
  const auto none = [](nostr::Event&) {};
  const Case cases[] = {
      {"absent", "", "upload", kHash, "missing Authorization header"},
      {"another scheme", "Bearer abc", "upload", kHash, "Authorization must be \"Nostr\" and a base64 event"},
      {"not base64", "Nostr ***", "upload", kHash, "Authorization is not base64"},
      {"wrong kind", header([](nostr::Event& e) { e.kind = 27235; }), "upload", kHash, "wrong kind: authorization must be kind 24242"},
      {"future", header([](nostr::Event& e) { e.created_at = kNow + 3600; }), "upload", kHash, "authorization is dated in the future"},
      {"no expiration", header([](nostr::Event& e) { e.tags.pop_back(); }), "upload", kHash, "authorization has no expiration"},
      {"expired", header([](nostr::Event& e) { e.tags[2][1] = std::to_string(kNow); }), "upload", kHash, "authorization has expired"},
      {"other verb", header(none), "delete", kHash, "authorization is not for delete (t tag)"},
      {"other blob", header(none), "upload", kOther, "authorization does not name this blob (x tag)"},
      {"upload without x", header([](nostr::Event& e) { e.tags.erase(e.tags.begin() + 1); }), "upload", "",
       "authorization does not name this blob (x tag)"},
      {"get naming another", header([](nostr::Event& e) { e.tags[0][1] = "get"; }), "get", kOther,
       "authorization does not name this blob (x tag)"},
      {"other server", header([](nostr::Event& e) { e.tags.push_back({"server", "cdn.example"}); }), "upload", kHash,
       "authorization is for another server"},
      {"id", header(none, [](nostr::Event& e) { e.content = "changed"; }), "upload", kHash, "authorization id is computed incorrectly"},
      {"signature", header(none, [](nostr::Event& e) { e.sig[5] = e.sig[5] == '0' ? '1' : '0'; }), "upload", kHash,
       "authorization signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkBlobAuth({c.authorization, c.verb, c.sha, "relay.example.org"}, kNow);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
  }
}

}  // namespace
}  // namespace tiervale::app
