#include "app/web/handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/web/pages.h"
#include "app/web/web_fixture.h"
#include "nostr/nip19.h"

namespace tiervale::app {
namespace {

using testing::loginCookie;
using testing::loginEvent;
using testing::postKey;

// Compares the whole header list, so an additional header or another order fails as well.
void expectError(const relay::HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(r.headers, want);
}

class WebHandlerTest : public testing::WebTest {
 protected:
  // The base set-up has to run first: it creates root_ and the directory that loadMembers writes
  // to.
  void SetUp() override {
    WebTest::SetUp();
    member_ = nostr::generateKeyPair();
    // The root is listed with an empty inviter. The quota test relies on this entry.
    loadMembers({{root_.publicHex, ""}, {member_.publicHex, root_.publicHex}});
  }
  // Signs a new login event on each call, dated now, so the cookie is fresh when it is used.
  std::string cookieOf(const nostr::KeyPair& key) { return loginCookie(loginEvent(key)); }
  relay::HttpResponse add(const std::string& pubkey, const std::string& cookie) {
    return addToWhitelistHandler(deps(), postKey("/add-to-whitelist", pubkey, cookie));
  }
  relay::HttpResponse remove(const std::string& pubkey, const std::string& cookie) {
    return removeFromWhitelistHandler(deps(), postKey("/remove-from-whitelist", pubkey, cookie));
  }

  nostr::KeyPair member_;
};

TEST_F(WebHandlerTest, InvitesByNpubAndByHex) {
  const std::string key = nostr::generateKeyPair().publicHex;
  relay::HttpResponse r = add(nostr::encodeNpub(key).value(), cookieOf(member_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(key));
  EXPECT_EQ(r.body.rfind("\n<ul>", 0), 0u);  // the whole tree from the root
  EXPECT_NE(r.body.find(nostr::encodeNpub(key).value()), std::string::npos);
  // The visitor sees the remove button of the new member.
  EXPECT_NE(r.body.find("data-remove='true' data-value='" + key + "'"), std::string::npos);

  expectError(add(key, cookieOf(member_)), 500,
              "failed to add to whitelist: pubkey already in whitelist: " + key);

  const std::string hexKey = nostr::generateKeyPair().publicHex;
  EXPECT_EQ(add(hexKey, cookieOf(member_)).status, 200);
  EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(hexKey));
}

TEST_F(WebHandlerTest, MembersOnlyReadingShowsThePagesToLoggedInMembersOnly) {
  const std::string prompt = "This relay is for members only: log in as a member to see this page.";
  const std::string memberNpub = nostr::encodeNpub(member_.publicHex).value();
  auto get = [&](const std::string& path, const std::string& cookie) {
    relay::HttpRequest r = testing::request("GET", path, cookie);
    return path == "/reports" ? reportsViewerHandler(deps(), r) : inviteTreeHandler(deps(), r);
  };
  for (bool membersOnly : {false, true}) {
    settings_.MembersOnlyReading = membersOnly;
    struct Case {
      std::string_view who;
      std::string cookie;
      bool member;
    };
    const std::vector<Case> cases = {
        {"visitor", "", false},
        {"outsider", cookieOf(nostr::generateKeyPair()), false},
        {"member", cookieOf(member_), true},
    };
    for (const Case& c : cases) {
      for (const std::string path : {"/", "/reports"}) {
        SCOPED_TRACE(std::string(c.who) + " " + path + (membersOnly ? " members" : " public"));
        relay::HttpResponse r = get(path, c.cookie);
        EXPECT_EQ(r.status, 200);
        const bool shown = !membersOnly || c.member;
        // A logged-in outsider is told its key is no member, and how one joins.
        const std::string& refusal = c.cookie.empty() ? prompt : "To join, ask a member for an invite link";
        EXPECT_EQ(r.body.find(refusal) == std::string::npos, shown) << r.body;
        if (path == "/") EXPECT_EQ(r.body.find(memberNpub) != std::string::npos, shown);
        else EXPECT_EQ(r.body.find("reports received") != std::string::npos, shown);
        EXPECT_NE(r.body.find("<nav"), std::string::npos) << "the frame, with its login link";
      }
    }
  }
}

TEST_F(WebHandlerTest, OtherEntitiesAreTakenAsText) {
  std::string npub = nostr::encodeNpub(nostr::generateKeyPair().publicHex).value();
  std::string broken = npub;
  // Swaps the last character for a different one that is also in the bech32 alphabet, so the
  // length and characters remain valid and only the checksum fails.
  broken.back() = broken.back() == 'q' ? 'p' : 'q';
  for (const std::string& text : {broken, std::string("nsec1abcdef"), std::string("nprofile1qqqq")}) {
    SCOPED_TRACE(text);
    // The message quotes the text as it was sent, which shows that a string that fails to decode
    // is passed on unchanged and refused as a key.
    expectError(add(text, cookieOf(member_)), 500, "failed to add to whitelist: pubkey invalid: " + text);
  }
}

TEST_F(WebHandlerTest, QuotaRefusesBeforeAnythingElse) {
  struct Case {
    std::string_view name;
    std::string cookie;
    int64_t quota;
    int status;
    std::string message;
  };
  const std::string stranger = nostr::generateKeyPair().publicHex;
  // A visitor without a login acts with an empty key, and the root's entry has an empty inviter,
  // so that key counts as having one invitee. With quota 1 it is already full and gets 403. With
  // quota 3 it passes the count and fails on permission instead, where the empty key leaves the
  // two spaces in "pubkey  doesn't".
  const Case cases[] = {
      {"member at quota", cookieOf(member_), 0, 403, "cannot invite more than 0"},
      {"root never refused", cookieOf(root_), 0, 200, ""},
      {"not logged in, default quota", "", 3, 500,
       "failed to add to whitelist: pubkey  doesn't have permission to invite"},
      {"not logged in, quota 1: the root counts as its invitee", "", 1, 403,
       "cannot invite more than 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.MaxInvitesPerPerson = c.quota;
    // A new key for each case, so the invitation that succeeds for the root cannot turn a later
    // case into a duplicate.
    const std::string key = nostr::generateKeyPair().publicHex;
    relay::HttpResponse r = add(key, c.cookie);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      expectError(r, c.status, c.message);
      // A refusal must also leave the membership as it was.
      EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(key));
    }
  }
}

// With a quota of 1 the first invitation fills it and the second is refused. Removing the first
// invitee brings the count back to 0, so the last invitation succeeds: the quota limits present
// invitees, not invitations ever made.
TEST_F(WebHandlerTest, QuotaCountsCurrentInvitees) {
  settings_.MaxInvitesPerPerson = 1;
  const std::string first = nostr::generateKeyPair().publicHex;
  ASSERT_EQ(add(first, cookieOf(member_)).status, 200);
  expectError(add(nostr::generateKeyPair().publicHex, cookieOf(member_)), 403, "cannot invite more than 1");
  ASSERT_EQ(remove(first, cookieOf(member_)).status, 200);
  EXPECT_EQ(add(nostr::generateKeyPair().publicHex, cookieOf(member_)).status, 200);
}

TEST_F(WebHandlerTest, RemovesWholeSubtree) {
  const nostr::KeyPair child = nostr::generateKeyPair();
  const std::string grandchild = nostr::generateKeyPair().publicHex;
  ASSERT_EQ(add(child.publicHex, cookieOf(member_)).status, 200);
  ASSERT_EQ(add(grandchild, cookieOf(child)).status, 200);

  expectError(remove(member_.publicHex, cookieOf(child)), 500,
              "failed to remove from whitelist: insufficient permissions to delete this");
  expectError(remove(nostr::encodeNpub(child.publicHex).value(), cookieOf(member_)), 500,
              "failed to remove from whitelist: insufficient permissions to delete this");

  relay::HttpResponse r = remove(child.publicHex, cookieOf(root_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(nostr::encodeNpub(child.publicHex).value()), std::string::npos);
  EXPECT_EQ(r.body.find(nostr::encodeNpub(grandchild).value()), std::string::npos);
  EXPECT_NE(r.body.find(nostr::encodeNpub(member_.publicHex).value()), std::string::npos);
  EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(grandchild));
  std::string file = readMembersFile();
  EXPECT_EQ(file.find(child.publicHex), std::string::npos);
  EXPECT_EQ(file.find(grandchild), std::string::npos);
  EXPECT_NE(file.find(member_.publicHex), std::string::npos);
  // Gone already (a page shown before): not refused, but said so.
  expectError(remove(child.publicHex, cookieOf(root_)), 404,
              "failed to remove from whitelist: this key is no longer a member");
}

TEST_F(WebHandlerTest, ReadsMultipartBodies) {
  const std::string key = nostr::generateKeyPair().publicHex;
  relay::HttpRequest r = testing::request("POST", "/add-to-whitelist", cookieOf(member_));
  r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=b0undary");
  // Each delimiter is two dashes and the boundary, and the last one ends in two more. The blank
  // line ends the part's headers, and the line break before the closing delimiter is not part of
  // the value, so the key must arrive without it.
  r.body = "--b0undary\r\nContent-Disposition: form-data; name=\"pubkey\"\r\n\r\n" + key +
           "\r\n--b0undary--\r\n";
  EXPECT_EQ(addToWhitelistHandler(deps(), r).status, 200);
  EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(key));
}

TEST_F(WebHandlerTest, TreePageServedForEveryOtherPath) {
  relay::Router router;
  registerWebRoutes(router, deps());
  // The last path shows that the route of an action does not take in the paths below it.
  for (const char* path : {"/", "/missing.png", "/add-to-whitelist/x"}) {
    SCOPED_TRACE(path);
    const relay::HttpHandler* h = router.find(path);
    ASSERT_NE(h, nullptr);
    relay::HttpResponse r = (*h)(testing::request("GET", path, cookieOf(member_)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_NE(r.body.find("hx-post='/add-to-whitelist'"), std::string::npos);
    // Wants exactly one match, so a header that is sent twice fails too.
    auto has = [&](const std::string& name, const std::string& value) {
      return std::count(r.headers.begin(), r.headers.end(), std::pair{name, value}) == 1;
    };
    // The expected policy is computed from the same settings, so this checks that the page carries
    // it and not what it says.
    EXPECT_TRUE(has("Content-Security-Policy", contentSecurityPolicy(deps().settings)));
    EXPECT_TRUE(has("X-Frame-Options", "DENY"));
  }
}

TEST_F(WebHandlerTest, CrossSiteActionsRefused) {
  relay::Router router;
  registerWebRoutes(router, deps());
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  const std::string host = testing::kDomain;
  // An Origin must match the host and the port: relay.test:8080 is refused because the relay is at
  // port 3334. Letter case is ignored, http and https both pass, and X-Forwarded-Host is honoured
  // for a relay behind a proxy. A request with none of these headers is let through.
  const Case cases[] = {
      {"no fetch metadata", {}, false},
      {"same origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host}}, false},
      {"origin host differs only in case", {{"Origin", "https://RELAY.test:3334"}}, false},
      {"behind a proxy", {{"X-Forwarded-Host", "relay.example"}, {"Origin", "https://relay.example"}}, false},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"foreign origin", {{"Origin", "https://evil.example"}}, true},
      {"other port", {{"Origin", "http://relay.test:8080"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
  };
  for (const char* path : {"/add-to-whitelist", "/remove-from-whitelist", "/reports/delete-event",
                           "/reports/remove-member", "/reports/dismiss"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + std::string(c.name));
      const std::string key = nostr::generateKeyPair().publicHex;
      // The root's login keeps the invitation quota from causing a 403, so that status can only
      // come from the cross-site check.
      relay::HttpRequest r = postKey(path, key, cookieOf(root_));
      for (const auto& h : c.headers) r.headers.push_back(h);
      EXPECT_EQ(isCrossSiteRequest(r), c.refused);
      relay::HttpResponse resp = (*router.find(path))(r);
      if (c.refused) expectError(resp, 403, "cross-site request refused");
      else EXPECT_NE(resp.status, 403);
    }
  }
  // Two members from SetUp plus the four accepted cases on /add-to-whitelist make six. The other
  // paths get fresh random keys that belong to no member, so they remove nobody.
  EXPECT_EQ(whitelist_->memberCount(), 2u + 4u);  // only the allowed invitations took effect
}

}  // namespace
}  // namespace tiervale::app
