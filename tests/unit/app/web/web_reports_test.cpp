#include <gtest/gtest.h>

#include "app/web/handler.h"
#include "app/moderation/report_actions.h"
#include "app/web/pages.h"
#include "app/web/report_list.h"
#include "app/web/web_fixture.h"
#include "nostr/json_write.h"
#include "nostr/nip19.h"

namespace tiervale::app {
namespace {

// member_ is in the tree and reporter_ is not, so reports made with report() come from an
// outsider.
class WebReportsTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    member_ = nostr::generateKeyPair();
    reporter_ = nostr::generateKeyPair();
    loadMembers({{root_.publicHex, ""}, {member_.publicHex, root_.publicHex}});
  }

  // Writes straight to the store, without passing through a handler. Signing must follow the last
  // field change, and the returned event carries the id that stored() looks up.
  nostr::Event save(const nostr::KeyPair& key, int64_t kind, nostr::Tags tags, std::string content) {
    nostr::Event ev;
    ev.kind = kind;
    // The counter goes up before use, so the first event gets 1700000001 and no two events in a
    // test share a time. Saves with equal content and tags thus still get different ids.
    ev.created_at = 1700000000 + (++clock_);
    ev.tags = std::move(tags);
    ev.content = std::move(content);
    EXPECT_TRUE(nostr::signEvent(ev, key.secretHex));
    util::Status st = db_.SaveEvent(util::Context::background(), ev);
    EXPECT_TRUE(st.ok()) << st.message();
    return ev;
  }
  nostr::Event report(nostr::Tags tags, std::string content = "look at this") {
    return save(reporter_, kReportKindLabel, std::move(tags), std::move(content));
  }
  bool stored(const nostr::Event& ev) {
    nostr::Filter f;
    f.ids = std::vector<std::string>{ev.id};
    auto found = notehold::RelayWrapper{&db_}.QuerySync(util::Context::background(), f);
    EXPECT_TRUE(found.ok()) << found.status().message();
    // A failed query is already recorded as a test failure above; testing ok() first keeps the
    // result from being dereferenced without a value.
    return found.ok() && !found->empty();
  }
  std::string page() {
    relay::HttpResponse r = reportsViewerHandler(deps(), testing::request("GET", "/reports"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // The type goes in unescaped, so callers must pass one without markup characters.
  static std::string entryHead(const std::string& type) {
    return "\n<div class='font-lg'>\n<span class='font-semibold'>" + type + "</span>\n report</div>\n";
  }

  nostr::KeyPair member_, reporter_;
  int64_t clock_ = 0;
};

TEST_F(WebReportsTest, EmptyStoreGivesHeadingOverEmptyList) {
  std::string body = page();
  EXPECT_NE(body.find("\n<main class='m-4'>\n<div>\n<h1 class='text-xl p-4'>reports received</h1>\n"
                      "\n<div></div>\n</div>\n</main>\n"),
            std::string::npos)
      << body;
}

TEST_F(WebReportsTest, EventReportShowsTheEventAsEscapedJson) {
  nostr::Event target = save(member_, 1, {}, "<b>bad</b> & 'worse'");
  // The report has both an e and a p tag, and the e tag decides what is shown. The p value is not
  // even a key, yet the report is neither hidden nor deleted for it.
  nostr::Event r = report({{"e", target.id, "spam"}, {"p", "not-a-member"}}, "<i>see</i>");
  std::string body = page();
  std::string json;
  // The expected text goes through the same JSON writer and escaper, so this checks that the event
  // is shown whole and escaped without fixing the JSON layout here. The function appends, so json
  // has to start empty.
  util::html::appendEscapedText(json, nostr::eventToJson(target));
  EXPECT_NE(body.find(entryHead("spam")), std::string::npos) << body;
  EXPECT_NE(body.find("\n<div class='p-3'>&lt;i&gt;see&lt;/i&gt;</div>\n"), std::string::npos);
  EXPECT_NE(body.find("\n<div>event reported: \n<div class='text-mono'>" + json + "</div>\n</div>\n"),
            std::string::npos);
  EXPECT_NE(body.find("\n<div>by \n<a href='https://njump.me/" +
                      nostr::encodeNpub(reporter_.publicHex).value()),
            std::string::npos);
  EXPECT_TRUE(stored(r));  // the p tag naming a non-member is not looked at
}

TEST_F(WebReportsTest, MemberReportShowsTheMember) {
  report({{"p", member_.publicHex}});
  std::string body = page();
  EXPECT_NE(body.find(entryHead("")), std::string::npos) << body;  // two-element tag: empty type
  EXPECT_NE(body.find("\n<div>profile reported: \n<a href='https://njump.me/" +
                      nostr::encodeNpub(member_.publicHex).value()),
            std::string::npos)
      << body;
}

TEST_F(WebReportsTest, AMemberReportedInUpperCaseIsTheMember) {
  // Filed while a member could be held in upper case; the member is one key now.
  std::string upper = member_.publicHex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The profile is stored under the lower-case key, so finding its name on the page shows that the
  // upper-case tag was resolved to the same member.
  save(member_, 0, {}, R"({"name":"the member"})");
  nostr::Event r = report({{"p", upper, "spam"}});
  std::string body = page();
  EXPECT_NE(body.find(entryHead("spam")), std::string::npos) << body;
  EXPECT_NE(body.find("\n<div>profile reported: \n<a href='https://njump.me/" +
                      nostr::encodeNpub(member_.publicHex).value()),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(">the member</span>"), std::string::npos) << body;
  EXPECT_TRUE(stored(r));
}

TEST_F(WebReportsTest, StaleReportsAreDeletedAndReportsWithoutTargetKept) {
  nostr::Event gone = save(member_, 1, {}, "deleted later");
  nostr::Event kept = report({{"p", member_.publicHex, "nudity"}});
  nostr::Event missingEvent = report({{"e", gone.id, "spam"}});
  // Deleting straight from the store leaves the report about the event behind, which is the stale
  // state the page has to clean up.
  util::Status st = db_.DeleteEvent(util::Context::background(), gone);
  ASSERT_TRUE(st.ok()) << st.message();
  // Too short for an event id, so it can never match an event and is treated as stale.
  nostr::Event shortId = report({{"e", "abcd", "spam"}});
  nostr::Event formerMember = report({{"p", nostr::generateKeyPair().publicHex, "spam"}});
  // With neither an e nor a p tag there is no target to look for: the report is not shown, but it
  // is not deleted either.
  nostr::Event untargeted = report({{"x", "y"}}, "no target");

  std::string body = page();
  size_t entries = 0;
  // Searching again from p + 1 steps past the last match. Of the five reports one is listed, three
  // are deleted and the untargeted one stays hidden.
  for (size_t p = body.find("class='font-lg'"); p != std::string::npos; p = body.find("class='font-lg'", p + 1))
    entries++;
  EXPECT_EQ(entries, 1u) << body;
  EXPECT_NE(body.find(entryHead("nudity")), std::string::npos);
  EXPECT_EQ(body.find("no target"), std::string::npos);

  EXPECT_TRUE(stored(kept));
  EXPECT_FALSE(stored(missingEvent));
  EXPECT_FALSE(stored(shortId));
  EXPECT_FALSE(stored(formerMember));
  EXPECT_TRUE(stored(untargeted));
}

// Hands out its events in vector order and keeps returning false once they are used up. It lets a
// test put chosen reports before the page without a database query, which an ended context could
// cut short.
class EventList : public nostr::EventStream {
 public:
  explicit EventList(std::vector<nostr::Event> events) : events_(std::move(events)) {}
  bool next(nostr::Event& out) override {
    if (next_ == events_.size()) return false;
    out = events_[next_++];
    return true;
  }

 private:
  std::vector<nostr::Event> events_;
  size_t next_ = 0;
};

TEST_F(WebReportsTest, VisitWhoseRequestEndedDeletesNothing) {
  // No such event was saved, and the key below is not in the tree, so with a live context both
  // reports would be deleted as in the test above.
  nostr::Event missingEvent = report({{"e", std::string(64, 'a'), "spam"}});
  nostr::Event formerMember = report({{"p", nostr::generateKeyPair().publicHex, "spam"}});
  // The context is cancelled before the page is built. A lookup stopped by cancellation can look
  // like a missing target, so deleting on its result could lose reports that are still good.
  util::Context ended = util::Context::withCancel(util::Context::background());
  ended.cancel();
  EventList reports({missingEvent, formerMember});
  (void)reportsPageHTML(deps(), ended, "", reports);
  EXPECT_TRUE(stored(missingEvent));
  EXPECT_TRUE(stored(formerMember));
}


size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The moderator's side of the page: who sees actions, what they are, what they do.
class WebModerationTest : public WebReportsTest {
 protected:
  std::string cookieOf(const nostr::KeyPair& key) { return testing::loginCookie(testing::loginEvent(key)); }
  // Queries anew on each call, because rendering uses up the stream. The double dereference
  // unwraps the result and then the pointer in it. Rendering may delete stale reports, so lists
  // can be compared across calls only while the targets exist.
  std::string listFor(const std::string& identity) {
    auto stream = queryReports(deps(), util::Context::background());
    EXPECT_TRUE(stream.ok());
    return reportListComponent(deps(), util::Context::background(), identity, **stream).render();
  }
  relay::HttpResponse post(const std::string& path, const std::string& body, const std::string& cookie) {
    relay::HttpRequest r = testing::request("POST", path, cookie);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    // Going through the registered routes includes whatever they put in front of the handlers. The
    // path must be a registered one, since the result of find is dereferenced at once.
    relay::Router router;
    registerWebRoutes(router, deps());
    return (*router.find(path))(r);
  }
};

TEST_F(WebModerationTest, AVisitorsListIsAsItWasAndAMemberWithoutAuthorityHasNoActions) {
  nostr::Event spam = save(member_, 1, {}, "spam");
  report({{"e", spam.id, "spam"}});
  save(reporter_, kReportKindNip56, {{"p", member_.publicHex, "impersonation"}}, "both kinds");
  const std::string visitor = listFor("");
  EXPECT_EQ(visitor.find("hx-post"), std::string::npos);
  EXPECT_EQ(visitor.find("id='reports'"), std::string::npos);
  EXPECT_NE(visitor.find(entryHead("impersonation")), std::string::npos) << visitor;
  EXPECT_NE(visitor.find(entryHead("spam")), std::string::npos) << visitor;
  // The reporter (an outsider) and the reported member itself have no authority: the
  // readable cards, without a single action.
  for (const nostr::KeyPair* who : {&reporter_, &member_}) {
    std::string list = listFor(who->publicHex);
    EXPECT_EQ(list.find("hx-post"), std::string::npos) << list;
    EXPECT_EQ(list.find("data-remove"), std::string::npos) << list;
    EXPECT_EQ(count(list, "<article"), 2u) << list;
  }
}

TEST_F(WebModerationTest, TheRootSeesOneCardPerTargetWithTheNamedActions) {
  nostr::Event spam = save(member_, 1, {}, "buy <my> stuff");
  nostr::Event first = report({{"e", spam.id, "spam"}, {"p", member_.publicHex}});
  nostr::Event second = report({{"e", spam.id, "spam"}, {"p", member_.publicHex}}, "again");
  std::string list = listFor(root_.publicHex);
  ASSERT_EQ(list.rfind("\n<div id='reports'>\n<article", 0), 0u) << list;
  EXPECT_EQ(count(list, "<article"), 1u);
  Profile member;
  member.pubkey = member_.publicHex;
  const std::string name = profileLabel(member);
  EXPECT_NE(list.find("a note by "), std::string::npos) << list;
  EXPECT_NE(list.find(">reported 2 times</span>"), std::string::npos) << list;
  EXPECT_NE(list.find(">buy &lt;my&gt; stuff</p>"), std::string::npos) << list;
  EXPECT_NE(list.find("<summary class='cursor-pointer text-gray-600'>the raw event</summary>"), std::string::npos);
  EXPECT_EQ(list.find("text-mono"), std::string::npos);
  EXPECT_EQ(list.find("font-lg"), std::string::npos);
  // One dismiss per report; the target's actions once, named with the member.
  EXPECT_EQ(count(list, "hx-post='/reports/dismiss'"), 2u);
  EXPECT_NE(list.find("hx-vals='{\"report\": \"" + first.id + "\"}'"), std::string::npos);
  EXPECT_NE(list.find("hx-vals='{\"report\": \"" + second.id + "\"}'"), std::string::npos);
  EXPECT_EQ(count(list, "hx-post='/reports/delete-event'"), 1u);
  EXPECT_NE(list.find("aria-label='delete the event by " + name + "'"), std::string::npos) << list;
  EXPECT_NE(list.find("data-question='Remove " + name + " from the relay?' aria-label='remove " + name + "'"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(">remove " + name + "</button>"), std::string::npos);
}

TEST_F(WebModerationTest, RemovingTheReportedAuthorWithItsEvents) {
  for (int i = 0; i < 3; i++) save(member_, 1, {}, "spam " + std::to_string(i));
  nostr::Event spam = save(member_, 1, {}, "the reported one");
  nostr::Event r = report({{"e", spam.id, "spam"}});
  // A login past its age is no login: refused, nothing changed.
  nostr::Event old = ::tiervale::testing::signedEvent(root_, kLoginKind, "", {{"domain", testing::kDomain}},
                                                      std::time(nullptr) - settings_.LoginMaxAge - 60);
  // The body is the same as in the accepted request below, so the login's age is the difference.
  // This has to come first, as the accepted one removes the member.
  relay::HttpResponse expired = post("/reports/remove-member", "report=" + r.id + "&delete-events=yes",
                                     testing::loginCookie(old));
  EXPECT_EQ(expired.status, 403) << expired.body;
  EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(member_.publicHex));

  relay::HttpResponse ok = post("/reports/remove-member", "report=" + r.id + "&delete-events=yes", cookieOf(root_));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The count of 4 is the three numbered posts plus the reported one. The report itself is signed
  // by reporter_ and is not among them.
  EXPECT_NE(ok.body.find(">removed 1 member, deleted 4 events</p>"), std::string::npos) << ok.body;
  EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(member_.publicHex));
  EXPECT_FALSE(stored(spam));
  EXPECT_FALSE(stored(r));  // its event gone, the report went with the list's clean-up
  EXPECT_EQ(ok.body.find("class='font-lg'"), std::string::npos) << ok.body;
}

TEST_F(WebModerationTest, DeleteAndDismissAnswerWithTheList) {
  nostr::Event spam = save(member_, 1, {}, "spam");
  nostr::Event first = report({{"e", spam.id, "spam"}});
  nostr::Event second = report({{"p", member_.publicHex, "other"}});
  relay::HttpResponse bySelf = post("/reports/dismiss", "report=" + second.id, cookieOf(member_));
  EXPECT_EQ(bySelf.status, 403);
  EXPECT_EQ(bySelf.body, "failed to dismiss the report: not allowed: no authority over this\n");

  relay::HttpResponse del = post("/reports/delete-event", "report=" + first.id, cookieOf(root_));
  ASSERT_EQ(del.status, 200) << del.body;
  const std::string notice = "\n<p id='removal-notice' tabindex='-1' role='status' class='p-2 text-sm text-gray-600'>";
  EXPECT_EQ(del.body.rfind(notice + "event deleted, its id banned</p>\n", 0), 0u) << del.body;
  EXPECT_NE(del.body.find("<span class='font-semibold'>other</span>"), std::string::npos) << del.body;
  EXPECT_FALSE(stored(spam));
  EXPECT_FALSE(stored(first));

  relay::HttpResponse dis = post("/reports/dismiss", "report=" + second.id, cookieOf(root_));
  ASSERT_EQ(dis.status, 200) << dis.body;
  EXPECT_EQ(dis.body, notice + "report dismissed</p>\n");
  EXPECT_FALSE(stored(second));
  EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(member_.publicHex));
  // Gone meanwhile: 404, as a second moderator's click would find it.
  EXPECT_EQ(post("/reports/dismiss", "report=" + second.id, cookieOf(root_)).status, 404);
}

}  // namespace
}  // namespace tiervale::app
