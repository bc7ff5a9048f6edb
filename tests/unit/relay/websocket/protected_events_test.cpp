/*
 * Checks who may publish an event carrying a "-" tag, directly or inside a repost.
 * protectedEventRefusal takes the event and the authenticated public key, empty when there is
 * none, and returns the refusal text or nullopt to let it pass. The cases use two keys, so that
 * author and reposter can differ.
 */
#include "relay/websocket/protected_events.h"

#include <gtest/gtest.h>

#include "nostr/json_write.h"
#include "signed_event.h"

namespace tiervale::relay {
namespace {

using testing::signedEvent;

// Fresh keys on each run, so expectations must refer to publicHex and never to a fixed key.
const nostr::KeyPair kAuthor = nostr::generateKeyPair();
const nostr::KeyPair kOther = nostr::generateKeyPair();
const std::string kNeedsAuth(kProtectedNeedsAuth);
const std::string kNotAuthor(kProtectedNotAuthor);

TEST(ProtectedEventRefusal, Cases) {
  const nostr::Event open = signedEvent(kAuthor, 1, "open");
  const nostr::Event guarded = signedEvent(kAuthor, 1, "guarded", {{"-"}});
  // The whole signed event as JSON, which is what a repost carries in its content.
  const std::string guardedJson = nostr::eventToJson(guarded);
  struct Case {
    std::string_view name;
    nostr::Event event;
    std::string authenticated;
    std::optional<std::string> want;
  };
  // The event's own "-" tag is judged first, then, for kinds 6 and 16, the event embedded in its
  // content. There the embedded author has to be authenticated, not the reposter. In the last case
  // kAuthor would satisfy the embedded event, but the outer one is protected and signed by kOther,
  // so it is refused. Content that does not parse as an event protects nothing, even with a "-"
  // tag in it.
  const Case cases[] = {
      {"unprotected, no AUTH", open, "", std::nullopt},
      {"protected, no AUTH", guarded, "", kNeedsAuth},
      {"protected, AUTH as the author", guarded, kAuthor.publicHex, std::nullopt},
      {"protected, AUTH as another key", guarded, kOther.publicHex, kNotAuthor},
      {"a '-' tag with a value still protects", signedEvent(kAuthor, 1, "", {{"-", "x"}}), "",
       kNeedsAuth},
      {"a '-' value under another key does not", signedEvent(kAuthor, 1, "", {{"t", "-"}}), "",
       std::nullopt},
      {"repost of a protected event by another key, no AUTH",
       signedEvent(kOther, 6, guardedJson, {{"e", guarded.id}}), "", kNeedsAuth},
      {"repost by another key, AUTH as the reposter",
       signedEvent(kOther, 6, guardedJson, {{"e", guarded.id}}), kOther.publicHex, kNotAuthor},
      {"generic repost, AUTH as the embedded event's author",
       signedEvent(kOther, 16, guardedJson, {{"e", guarded.id}}), kAuthor.publicHex, std::nullopt},
      {"the author reposting its own protected event",
       signedEvent(kAuthor, 6, guardedJson, {{"e", guarded.id}}), kAuthor.publicHex, std::nullopt},
      {"repost of an unprotected event", signedEvent(kOther, 6, nostr::eventToJson(open)), "",
       std::nullopt},
      {"repost with an empty content", signedEvent(kOther, 6, ""), "", std::nullopt},
      {"repost whose content is not an event", signedEvent(kOther, 6, "{\"tags\":[[\"-\"]]}"), "",
       std::nullopt},
      {"other kinds' contents are not read", signedEvent(kOther, 1, guardedJson), "",
       std::nullopt},
      {"protected repost of its own: its author decides first",
       signedEvent(kOther, 6, guardedJson, {{"-"}}), kAuthor.publicHex, kNotAuthor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protectedEventRefusal(c.event, c.authenticated), c.want);
  }
}

}  // namespace
}  // namespace tiervale::relay
