#include "relay/websocket/read_gate.h"

#include <gtest/gtest.h>

#include "signed_event.h"

namespace tiervale::relay {
namespace {

using testing::signedEvent;

const nostr::KeyPair kAlice = nostr::generateKeyPair();
const nostr::KeyPair kBob = nostr::generateKeyPair();

// Kind 1059 only for the key its p tag names; kind 4 only for a reader who has
// authenticated at all.
RelayConfig twoRules() {
  RelayConfig config;
  config.eventAudience.push_back({
      [](const nostr::Event& e) { return e.kind == 1059; },
      [](const nostr::Event& e, const std::string& key) {
        return !key.empty() && e.tags.size() == 1 && e.tags[0].size() >= 2 && e.tags[0][1] == key;
      },
  });
  config.eventAudience.push_back({
      [](const nostr::Event& e) { return e.kind == 4; },
      [](const nostr::Event&, const std::string& key) { return !key.empty(); },
  });
  return config;
}

TEST(EventAudience, EveryRuleThatRestrictsMustAdmit) {
  const RelayConfig config = twoRules();
  const nostr::Event note = signedEvent(kAlice, 1, "hello");
  const nostr::Event wrapForBob = signedEvent(kAlice, 1059, "x", {{"p", kBob.publicHex}});
  const nostr::Event dm = signedEvent(kAlice, 4, "x", {{"p", kBob.publicHex}});
  struct Case {
    std::string_view name;
    const nostr::Event& event;
    std::string reader;
    bool restricted, admitted;
  } cases[] = {
      {"a note, before AUTH", note, "", false, true},
      {"a note, to anyone", note, kAlice.publicHex, false, true},
      {"a wrap, before AUTH", wrapForBob, "", true, false},
      {"a wrap, to its recipient", wrapForBob, kBob.publicHex, true, true},
      {"a wrap, to its author's key", wrapForBob, kAlice.publicHex, true, false},
      {"the second rule, before AUTH", dm, "", true, false},
      {"the second rule, after AUTH", dm, kAlice.publicHex, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audienceRestricts(config, c.event), c.restricted);
    EXPECT_EQ(audienceAdmits(config, c.event, c.reader), c.admitted);
  }
}

TEST(EventAudience, RuleNotRestrictingIsNotAsked) {
  RelayConfig config;
  int asked = 0;
  config.eventAudience.push_back({
      [](const nostr::Event& e) { return e.kind == 1059; },
      [&](const nostr::Event&, const std::string&) { return ++asked, false; },
  });
  EXPECT_TRUE(audienceAdmits(config, signedEvent(kAlice, 1, "note"), ""));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(audienceAdmits(RelayConfig{}, signedEvent(kAlice, 1059, "wrap"), ""));
  EXPECT_FALSE(audienceRestricts(RelayConfig{}, signedEvent(kAlice, 1059, "wrap")));
}

}  // namespace
}  // namespace tiervale::relay
