#include <gtest/gtest.h>

#include "app/web/handler.h"
#include "app/moderation/report_actions.h"
#include "app/web/pages.h"
#include "app/web/web_fixture.h"
#include "nostr/json_write.h"
#include "nostr/nip19.h"

namespace tiervale::app {
namespace {

class WebReportsTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    member_ = nostr::generateKeyPair();
    reporter_ = nostr::generateKeyPair();
    loadMembers({{root_.publicHex, ""}, {member_.publicHex, root_.publicHex}});
  }

  nostr::Event save(const nostr::KeyPair& key, int64_t kind, nostr::Tags tags, std::string content) {
    nostr::Event ev;
    ev.kind = kind;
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
    return found.ok() && !found->empty();
  }
  std::string page() {
    relay::HttpResponse r = reportsViewerHandler(deps(), testing::request("GET", "/reports"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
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
  nostr::Event r = report({{"e", target.id, "spam"}, {"p", "not-a-member"}}, "<i>see</i>");
  std::string body = page();
  std::string json;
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
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
  util::Status st = db_.DeleteEvent(util::Context::background(), gone);
  ASSERT_TRUE(st.ok()) << st.message();
  nostr::Event shortId = report({{"e", "abcd", "spam"}});
  nostr::Event formerMember = report({{"p", nostr::generateKeyPair().publicHex, "spam"}});
  nostr::Event untargeted = report({{"x", "y"}}, "no target");

  std::string body = page();
  size_t entries = 0;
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
  nostr::Event missingEvent = report({{"e", std::string(64, 'a'), "spam"}});
  nostr::Event formerMember = report({{"p", nostr::generateKeyPair().publicHex, "spam"}});
  util::Context ended = util::Context::withCancel(util::Context::background());
  ended.cancel();
  EventList reports({missingEvent, formerMember});
  (void)reportsPageHTML(deps(), ended, "", reports);
  EXPECT_TRUE(stored(missingEvent));
  EXPECT_TRUE(stored(formerMember));
}

}  // namespace
}  // namespace tiervale::app
