/*
 * Feeds hand-made events to relayListFromEvent and compares the relays it reads, in order, with
 * their read and write flags. Kind 10002 is read from its "r" tags, kind 3 from a JSON object in
 * the content, and the other kind tried gives nothing.
 */
#include "client/relay_list.h"

#include <gtest/gtest.h>

namespace tiervale::client {
namespace {

// The events carry no id or signature; the parser is expected to work from kind, tags and content
// alone.
nostr::Event eventOf(int64_t kind, nostr::Tags tags, std::string content = "") {
  nostr::Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

TEST(RelayListTest, FromEvent) {
  struct Case {
    std::string_view name;
    nostr::Event event;
    std::vector<RelayListEntry> want;
  };
  // Expected entries are URL, read, write. A tag without a marker means both, while an unknown
  // marker such as "WRITE" keeps the relay with neither. In kind 3 a missing flag is false, so
  // {"write":true} gives false, true, and the "r" tag is ignored. Truncated JSON yields nothing,
  // not even its first relay.
  const Case cases[] = {
      {"markers",
       eventOf(10002,
               {{"r", "wss://both.example.com/"},
                {"r", "wss://w.example.com", "write"},
                {"r", "wss://r.example.com", "read"},
                {"r", "wss://odd.example.com", "WRITE"}}),
       {{"wss://both.example.com", true, true},
        {"wss://w.example.com", false, true},
        {"wss://r.example.com", true, false},
        {"wss://odd.example.com", false, false}}},
      {"invalid urls and other tags passed over",
       eventOf(10002,
               {{"r"},
                {"r", "relay.example.com"},
                {"r", "wss://localhost"},
                {"p", "wss://p.example.com"},
                {"r", "WSS://Ok.Example.com"}}),
       {{"wss://ok.example.com", true, true}}},
      {"kind 3 content",
       eventOf(3, {{"r", "wss://tag.example.com"}},
               R"({"wss://a.example.com/":{"read":true,"write":false},)"
               R"("wss://b.example.com":{"write":true},"not a url":{"read":true,"write":true}})"),
       {{"wss://a.example.com", true, false}, {"wss://b.example.com", false, true}}},
      {"kind 3 entries of the wrong shape passed over",
       eventOf(3, {},
               R"({"wss://a.example.com":true,"wss://b.example.com":{"read":"yes"},)"
               R"("wss://c.example.com":{"read":true,"write":true}})"),
       {{"wss://c.example.com", true, true}}},
      {"kind 3 bad json", eventOf(3, {}, R"({"wss://a.example.com":{"read":true)"), {}},
      {"kind 3 empty content", eventOf(3, {}, ""), {}},
      {"kind 3 array content", eventOf(3, {}, R"(["wss://a.example.com"])"), {}},
      {"other kind", eventOf(1, {{"r", "wss://a.example.com"}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayListFromEvent(c.event), c.want);
  }
}

}  // namespace
}  // namespace tiervale::client
