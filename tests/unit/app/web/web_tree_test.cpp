#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <set>

#include "app/web/components.h"
#include "app/web/pages.h"
#include "app/web/tree_page.h"
#include "app/web/web_fixture.h"
#include "nostr/nip19.h"

namespace tiervale::app {
namespace {

const std::string kNameLinkClasses = "class='font-mono py-1";

// The keys whose rows carry a remove button.
std::set<std::string> keysWithButtons(const std::string& html) {
  std::set<std::string> keys;
  const std::string marker = "data-remove='true' data-value='";
  for (size_t p = html.find(marker); p != std::string::npos; p = html.find(marker, p + 1)) {
    size_t start = p + marker.size();
    keys.insert(html.substr(start, html.find('\'', start) - start));
  }
  return keys;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The shortened form shown for a member without a stored name. An npub is 63 characters long, so
// this keeps the first 7 ("npub1" and two more) and the last 5, from position 58 on, with an
// ellipsis between them.
std::string shortNpub(const std::string& key) {
  std::string npub = nostr::encodeNpub(key).value();
  return npub.substr(0, 7) + "\u2026" + npub.substr(58);
}

// Runs fn on a thread of its own with a stack of that many bytes, and waits for it.
void onThreadWithStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create wants, so fn
  // travels through the void pointer instead.
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  // A failed ASSERT leaves only this helper, not the calling test, which goes on without fn having
  // run.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // fn is a parameter of this call and the thread holds only its address, so the join must come
  // before returning.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

class WebTreeTest : public testing::WebTest {
 protected:
  void SetUp() override {
    // Must run first: root_, read below, belongs to the base fixture.
    WebTest::SetUp();
    a_ = nostr::generateKeyPair().publicHex;
    b_ = nostr::generateKeyPair().publicHex;
    a1_ = nostr::generateKeyPair().publicHex;
    a11_ = nostr::generateKeyPair().publicHex;
    r_ = root_.publicHex;
  }
  // The root invited a_ and b_, a_ invited a1_, and a1_ invited a11_: five members, three levels
  // below the root at the deepest.
  void loadTree() { loadMembers({{r_, ""}, {a_, r_}, {b_, r_}, {a1_, a_}, {a11_, a1_}}); }
  std::string tree(const std::string& identity) {
    return inviteTreeComponent(deps(), util::Context::background(), "", identity).render();
  }

  std::string r_, a_, b_, a1_, a11_;
};

TEST_F(WebTreeTest, RemoveButtonsExactlyOnRowsBelowTheVisitor) {
  loadTree();
  const std::string stranger = nostr::generateKeyPair().publicHex;
  struct Case {
    std::string_view name;
    std::string identity;
    std::set<std::string> buttons;
  };
  const Case cases[] = {
      {"not logged in", "", {}},
      {"root", r_, {a_, b_, a1_, a11_}},
      {"inner member", a_, {a1_, a11_}},
      {"deeper member", a1_, {a11_}},
      {"leaf", b_, {}},
      {"logged in, not a member", stranger, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = tree(c.identity);
    EXPECT_EQ(keysWithButtons(html), c.buttons);
    EXPECT_EQ(count(html, kNameLinkClasses), 5u);  // every member once
    // A visitor's rows as they always were; a logged-in viewer's carry the key.
    EXPECT_EQ(count(html, "<span></span>"), c.identity.empty() ? 5u : 0u);
    EXPECT_EQ(count(html, " data-key='"), c.identity.empty() ? 0u : 5u);
  }
}

TEST_F(WebTreeTest, AVisitorsRowsAreWrittenExactly) {
  const std::string c = nostr::generateKeyPair().publicHex;
  loadMembers({{r_, ""}, {c, r_}});
  auto link = [&](const std::string& key) {
    std::string npub = nostr::encodeNpub(key).value();
    return "\n<a href='https://njump.me/" + npub + "' target='_blank' class='font-mono py-1'>" +
           "\n<span title='" + npub + "'>" + shortNpub(key) + "</span>\n</a>\n";
  };
  const std::string want =
      "\n<ul>\n<li class='ml-6'>" + link(r_) + "\n<span></span>\n" +
      "\n<ul>\n<li class='ml-6'>" + link(c) + "\n<span></span>\n" +
      "\n<ul></ul>\n</li>\n</ul>\n</li>\n</ul>\n";
  EXPECT_EQ(tree(""), want);
  // One member's row on its own is the same li, subtree included.
  Profile root;
  root.pubkey = r_;
  EXPECT_EQ(userRowComponent(deps(), util::Context::background(), "", root).render(),
            want.substr(5, want.size() - 5 - 6));
}

TEST_F(WebTreeTest, AMembersRowsNameTheViewerAndAskBeforeARemoval) {
  loadTree();
  std::string html = tree(a_);
  // Its own row says so; the npub is written out in full, for the filter and the
  // browser's search alike.
  const std::string own = "data-key='" + a_ + "'";
  size_t row = html.find(own);
  ASSERT_NE(row, std::string::npos);
  EXPECT_NE(html.find("aria-current='true'", row), std::string::npos);
  EXPECT_NE(html.find(">" + nostr::encodeNpub(a1_).value() + "</span>"), std::string::npos);
  EXPECT_NE(html.find("data-find='" + shortNpub(a1_) + " " + nostr::encodeNpub(a1_).value() + "'"),
            std::string::npos);
  // The button asks, naming the member and its subtree, and is named with the member.
  EXPECT_NE(html.find("data-question='Remove " + shortNpub(a1_) +
                      " and the 1 member they brought in, directly or through others (2 in all)?' "
                      "aria-label='remove " + shortNpub(a1_) + "'"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("data-question='Remove " + shortNpub(a11_) + " from the relay?'"), std::string::npos);
  EXPECT_EQ(html.find(kDeleteEventsField), std::string::npos);  // the box is in the question only
}

TEST_F(WebTreeTest, ARemovalsNoticeStandsWhereTheRowWas) {
  loadTree();
  const bool bFirst = whitelist_->invitedBy(r_).front() == b_;
  TreeNotice notice = noticeAtRowOf(*whitelist_, b_);
  EXPECT_EQ(notice.inviter, r_);
  notice.text = "removed 1 member";
  ASSERT_TRUE(whitelist_->removeFromWhitelist(b_, r_).ok());
  std::string html = inviteTreeFromRoot(deps(), util::Context::background(), r_, &notice).render();
  size_t at = html.find("id='removal-notice'");
  ASSERT_NE(at, std::string::npos);
  // Among the root's invitees, in b's place.
  size_t aRow = html.find("data-key='" + a_ + "'");
  EXPECT_EQ(at < aRow, bFirst) << html;
  EXPECT_GT(at, html.find("data-key='" + r_ + "'"));

  // A notice for a key that was no member heads the tree.
  TreeNotice nowhere = noticeAtRowOf(*whitelist_, b_);
  nowhere.text = "removed 0 members";
  html = inviteTreeFromRoot(deps(), util::Context::background(), r_, &nowhere).render();
  EXPECT_EQ(html.rfind("\n<ul>\n<li id='removal-notice'", 0), 0u) << html;
}

TEST_F(WebTreeTest, KeyWithoutNpubFormStillRenders) {
  loadMembers({{r_, ""}, {"not-a-hex-key", r_}});
  std::string html = tree("");
  EXPECT_NE(html.find("\n<a href='https://njump.me/' target='_blank' class='font-mono py-1'>\n<span>"),
            std::string::npos)
      << html;
  EXPECT_EQ(keysWithButtons(tree(r_)), std::set<std::string>{"not-a-hex-key"});
}

TEST_F(WebTreeTest, SelfInvitedEmptyKeyDoesNotLoop) {
  // The empty key is also the inviter the tree starts from, so a member "" invited by "" would be
  // its own child without end. Only the root's row is expected.
  loadMembers({{r_, ""}, {"", ""}});
  EXPECT_EQ(count(tree(""), kNameLinkClasses), 1u);
}

TEST_F(WebTreeTest, ADeepChainRendersWhole) {
  // Members can invite one another into a chain as long as they like: the page must
  // neither recurse that deep (building, writing or freeing the tree) nor crash.
  constexpr int kDepth = 3000;
  std::map<std::string, std::string> members{{r_, ""}};
  std::string inviter = r_;
  for (int i = 0; i < kDepth; i++) {
    std::string key = "chain" + std::to_string(i);
    members[key] = inviter;
    inviter = key;
  }
  loadMembers(members);
  // On a thread with a smallish stack, so that recursion shows in any build.
  std::string html;
  onThreadWithStack(1 << 20, [&] {
    html = inviteTreeFromRoot(deps(), util::Context::background(), r_).render();
  });
  EXPECT_EQ(count(html, kNameLinkClasses), kDepth + 1u);
  EXPECT_EQ(count(html, "<ul>"), kDepth + 2u);
  EXPECT_EQ(count(html, "</ul>"), kDepth + 2u);
  EXPECT_EQ(keysWithButtons(html).size(), size_t{kDepth});
  EXPECT_NE(html.find("<span title='"), std::string::npos);
  // The deepest member's row: its name, its button and its empty list.
  const std::string deepest = "chain" + std::to_string(kDepth - 1);
  EXPECT_NE(html.find(deepest + "</span>\n</a>\n\n<button"), std::string::npos);
  EXPECT_NE(html.find("data-question='Remove " + deepest + " from the relay?'"), std::string::npos);
  EXPECT_NE(html.find("</output>\n\n<ul></ul>\n</li>\n</ul>\n</li>\n"), std::string::npos);
}

TEST_F(WebTreeTest, NamesComeFromStoredProfilesEscaped) {
  nostr::KeyPair alice = nostr::generateKeyPair();
  loadMembers({{r_, ""}, {alice.publicHex, r_}});
  nostr::Event profile;
  profile.kind = 0;
  profile.created_at = 1700000000;
  profile.content = R"({"name":"<Al'ice & co>"})";
  // Signing comes after the fields are filled, since the id and signature cover them.
  ASSERT_TRUE(nostr::signEvent(profile, alice.secretHex));
  util::Status st = db_.SaveEvent(util::Context::background(), profile);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_NE(tree("").find(">&lt;Al&#39;ice &amp; co&gt;</span>"), std::string::npos);
}

TEST_F(WebTreeTest, AMemberInvitedInUpperCaseIsShownRemovableWithItsSubtree) {
  // A file written before keys were held in lower case: alice and the inviter of her
  // invitee in upper case. She is one member, in lower case, with her name and subtree.
  nostr::KeyPair alice = nostr::generateKeyPair();
  std::string upper = alice.publicHex;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  loadMembers({{r_, ""}, {upper, r_}, {b_, upper}});
  nostr::Event profile;
  profile.kind = 0;
  profile.created_at = 1700000000;
  profile.content = R"({"name":"alice"})";
  ASSERT_TRUE(nostr::signEvent(profile, alice.secretHex));
  util::Status st = db_.SaveEvent(util::Context::background(), profile);
  ASSERT_TRUE(st.ok()) << st.message();

  std::string html = tree(r_);
  // The profile is stored under the lower-case key, so the name appears only if the member's key
  // was lowered before the lookup.
  EXPECT_NE(html.find(">alice</span>"), std::string::npos) << html;
  EXPECT_EQ(keysWithButtons(html), (std::set<std::string>{alice.publicHex, b_})) << html;
  EXPECT_EQ(count(html, kNameLinkClasses), 3u) << html;
  EXPECT_EQ(html.find(upper), std::string::npos) << html;
}

TEST_F(WebTreeTest, InviteControlsForWhoMayInvite) {
  loadTree();  // a_ has one invitee
  const std::string stranger = nostr::generateKeyPair().publicHex;
  struct Case {
    std::string_view name;
    std::string identity;
    int64_t quota;
    std::string_view shows;  // "" for nothing
  };
  const Case cases[] = {
      {"root with quota 0", r_, 0, "hx-post='/add-to-whitelist'"},
      {"member under quota", a_, 2, "hx-post='/add-to-whitelist'"},
      {"member at quota", a_, 1, "id='no-invites-left'"},
      {"logged in, not a member", stranger, 3, ""},
  };
  relay::HttpRequest request;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.MaxInvitesPerPerson = c.quota;
    std::string html = inviteControls(deps(), request, c.identity).render();
    if (c.shows.empty()) {
      EXPECT_EQ(html, "\n<div id='invite-controls'></div>\n");
      continue;
    }
    EXPECT_NE(html.find(c.shows), std::string::npos) << html;
    // The link button stands beside the form, never without it.
    EXPECT_EQ(html.find("hx-post='/invite-link'") != std::string::npos,
              html.find("hx-post='/add-to-whitelist'") != std::string::npos);
  }
  // A visitor's page: the empty place of the form, then the tree.
  EXPECT_EQ(visitorTreePageHTML(deps(), util::Context::background())
                .render()
                .rfind("\n<div>\n<div></div>\n\n<div id='tree' class='mt-3'>\n<ul>", 0),
            0u);
}

}  // namespace
}  // namespace tiervale::app
