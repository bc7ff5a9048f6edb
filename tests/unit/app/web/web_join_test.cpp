#include "app/web/invite_links.h"
#include "app/web/join.h"

#include <gtest/gtest.h>

#include "app/web/handler.h"
#include "app/web/web_fixture.h"
#include "nostr/nip19.h"
#include "relay/http/service_url.h"

namespace tiervale::app {
namespace {

using testing::encodeURIComponent;
using testing::loginCookie;
using testing::loginEvent;

class WebJoinTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    member_ = nostr::generateKeyPair();
    // Each pair is a key and its inviter. The root's inviter is empty, and member_ hangs below the
    // root, which lets root_ remove it later on.
    loadMembers({{root_.publicHex, ""}, {member_.publicHex, root_.publicHex}});
  }
  std::string cookieOf(const nostr::KeyPair& key) { return loginCookie(loginEvent(key)); }
  // A null key sends an empty cookie, which makes the request one without a login.
  relay::HttpResponse linkFor(const nostr::KeyPair* key, std::string proto = "") {
    relay::HttpRequest r = testing::request("POST", "/invite-link", key ? cookieOf(*key) : "");
    // As the session sets it: the domain, with a trusted proxy's scheme.
    r.serviceUrl = relay::serviceUrlFor(testing::kDomain, proto);
    return inviteLinkHandler(deps(), r);
  }
  // The result is dereferenced unchecked, so the key must belong to someone who can be given a
  // code at that moment.
  std::string codeOf(const nostr::KeyPair& key) { return *actions_->issueCode(key.publicHex, kDoorWeb); }
  std::string joinPage(const std::string& code) {
    relay::HttpResponse r = joinPageHandler(deps(), testing::request("GET", "/join/" + code));
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // Posts as a browser form would. The code is percent-encoded because a raw & or + would change
  // what the form body means.
  relay::HttpResponse claim(const nostr::KeyPair& key, const std::string& code) {
    relay::HttpRequest r = testing::request("POST", "/join", cookieOf(key));
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = "code=" + encodeURIComponent(code);
    return joinHandler(deps(), r);
  }

  nostr::KeyPair member_;
};

TEST_F(WebJoinTest, AMemberWithInvitesLeftGetsALinkInTheServiceUrlsScheme) {
  settings_.MaxInvitesPerPerson = 1;
  relay::HttpResponse r = linkFor(&member_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string code = codeOf(member_);  // the same one again: one invite left, one code held
  EXPECT_NE(r.body.find("href='http://relay.test:3334/join/" + code + "'"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(">" + code + "</span>"), std::string::npos) << "the code itself, for apps";
  // The proxy's scheme replaces http, while host and port stay as they were.
  EXPECT_NE(linkFor(&member_, "https").body.find("https://relay.test:3334/join/"), std::string::npos);

  const nostr::KeyPair stranger = nostr::generateKeyPair();
  EXPECT_EQ(linkFor(&stranger).status, 403);
  EXPECT_EQ(linkFor(nullptr).body, "you are not a member of this relay\n");
  // The member still holds the code from above, yet a limit of 0 refuses the link. The root gets
  // one under the same limit.
  settings_.MaxInvitesPerPerson = 0;
  EXPECT_EQ(linkFor(&member_).body, "you have no invites left\n");
  EXPECT_EQ(linkFor(&root_).status, 200) << "the root's are unlimited";
}

TEST_F(WebJoinTest, TheJoinPageNamesTheInviterOnlyForAValidCode) {
  const std::string code = codeOf(member_);
  const std::string npub = nostr::encodeNpub(member_.publicHex).value();
  std::string page = joinPage(code);
  // The last part sits in a single-quoted attribute, so the quotes round the code must appear as
  // &#39; there.
  for (const std::string& part : {std::string("join test relay"), std::string("invited by "),
                                  "title='" + npub + "'", std::string("join with your signer"),
                                  std::string("id='no-signer'"), "values: {code: &#39;" + code + "&#39;}"})
    EXPECT_NE(page.find(part), std::string::npos) << part;

  struct Case {
    std::string_view name;
    std::string code;
    std::string_view reason;
  };
  const Case cases[] = {
      {"unknown", "nope", "that is an invalid invite code"},
      {"markup in the path", "<b>x</b>", "that is an invalid invite code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wrong = joinPage(c.code);
    EXPECT_NE(wrong.find(std::string(c.reason)), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find("<b>"), std::string::npos);
    EXPECT_EQ(wrong.find("join with your signer"), std::string::npos);
  }
  // Removing the inviter voids the code. The page then says "no longer valid", unlike the
  // "invalid" given for a code that was never issued.
  ASSERT_TRUE(actions_->remove(root_.publicHex, member_.publicHex, kDoorWeb).ok());
  std::string gone = joinPage(code);
  EXPECT_NE(gone.find("that invite code is no longer valid"), std::string::npos);
  EXPECT_EQ(gone.find(npub), std::string::npos) << "never who made a code that does not work";
  EXPECT_EQ(gone.find("invited by"), std::string::npos);
}

TEST_F(WebJoinTest, TheClaimAnswersWithTheOutcome) {
  const std::string code = codeOf(member_);
  const nostr::KeyPair newcomer = nostr::generateKeyPair();
  relay::HttpRequest anonymous = testing::request("POST", "/join");
  EXPECT_NE(joinHandler(deps(), anonymous).body.find("login was not accepted"), std::string::npos);
  relay::HttpResponse welcome = claim(newcomer, code);
  EXPECT_EQ(welcome.status, 200);
  EXPECT_NE(welcome.body.find("welcome to test relay"), std::string::npos) << welcome.body;
  EXPECT_TRUE(whitelist_->isAncestorOf(member_.publicHex, newcomer.publicHex));
  // The order of these two claims matters. The newcomer is told of the existing membership
  // although the code is spent, and a fresh key then shows that a spent code reads as invalid.
  EXPECT_NE(claim(newcomer, code).body.find("you are already a member of this relay"), std::string::npos);
  EXPECT_NE(claim(nostr::generateKeyPair(), code).body.find("that is an invalid invite code"), std::string::npos);
}

TEST_F(WebJoinTest, RoutesRefuseCrossSiteClaimsAndServeJoinPagesUnderTheCatchAll) {
  relay::Router router;
  registerWebRoutes(router, deps());
  const std::string code = codeOf(member_);
  relay::HttpRequest page = testing::request("GET", "/join/" + code);
  EXPECT_NE((*router.find(page.path))(page).body.find("join with your signer"), std::string::npos);
  for (const char* path : {"/join", "/invite-link"}) {
    SCOPED_TRACE(path);
    relay::HttpRequest r = testing::request("POST", path, cookieOf(member_));
    // The login is good and codeOf has shown that the member can invite, so this header is what
    // turns /invite-link into a 403.
    r.headers.emplace_back("Sec-Fetch-Site", "cross-site");
    EXPECT_EQ((*router.find(path))(r).status, 403);
  }
}

}  // namespace
}  // namespace tiervale::app
