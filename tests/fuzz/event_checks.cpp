/*
 * Events are written out and read back to show that nothing changes on the way. checkAcceptedEvent
 * takes one through bare JSON, JSON with extra members and the relay's EVENT frame, then passes it
 * to checkIdForm, which reads the id text with simdjson and compares it field by field.
 * readFetchedEvent goes only inwards, unwrapping another relay's message before parsing the event.
 */
#include "event_checks.h"

#include <simdjson.h>

#include "client/relay_message.h"
#include "fuzz_check.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "relay/websocket/wire.h"

using namespace tiervale;

namespace {

// serializeForId's text is JSON.stringify's, which a JSON reader must read back.
void checkIdForm(const nostr::Event& event) {
  std::string text = nostr::serializeForId(event);
  // The arrays and string views below point into memory the parser owns, so it has to outlive
  // them.
  simdjson::dom::parser parser;
  simdjson::dom::array a;
  FUZZ_CHECK(parser.parse(text).get(a) == simdjson::SUCCESS);
  // In order: the number 0, pubkey, created_at, kind, tags, content.
  FUZZ_CHECK(a.size() == 6);
  int64_t zero = -1, createdAt = 0, kind = 0;
  std::string_view pubkey, content;
  simdjson::dom::array tags;
  FUZZ_CHECK(a.at(0).get(zero) == simdjson::SUCCESS && zero == 0);
  FUZZ_CHECK(a.at(1).get(pubkey) == simdjson::SUCCESS && pubkey == event.pubkey);
  FUZZ_CHECK(a.at(2).get(createdAt) == simdjson::SUCCESS && createdAt == event.created_at);
  FUZZ_CHECK(a.at(3).get(kind) == simdjson::SUCCESS && kind == event.kind);
  // The tag count is compared before the loop indexes event.tags by i; each tag's length is
  // likewise compared before j is used.
  FUZZ_CHECK(a.at(4).get(tags) == simdjson::SUCCESS && tags.size() == event.tags.size());
  size_t i = 0;
  for (simdjson::dom::element tag : tags) {
    simdjson::dom::array items;
    FUZZ_CHECK(tag.get(items) == simdjson::SUCCESS && items.size() == event.tags[i].size());
    size_t j = 0;
    for (simdjson::dom::element item : items) {
      std::string_view v;
      FUZZ_CHECK(item.get(v) == simdjson::SUCCESS && v == event.tags[i][j]);
      ++j;
    }
    ++i;
  }
  FUZZ_CHECK(a.at(5).get(content) == simdjson::SUCCESS && content == event.content);
}

}  // namespace

void checkAcceptedEvent(const nostr::Event& event) {
  for (bool withExtra : {false, true}) {
    std::string json = nostr::eventToJson(event, withExtra);
    auto back = nostr::parseEvent(json);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == event);
    // The event must compare equal in both rounds, even when its extra members were left out, so
    // equality alone would not notice their loss.
    FUZZ_CHECK(back->extraMembers == (withExtra ? event.extraMembers : ""));
  }
  std::string frame = relay::EventFrame(event, true).forSubscription("sub");
  FUZZ_CHECK(frame.ends_with("]\n"));
  // The frame names a subscription, yet the client-message reader must still take it as an EVENT
  // holding the same event.
  nostr::ClientMessage m = nostr::parseClientMessage(frame);
  FUZZ_CHECK(m.type == nostr::ClientMessage::Type::Event);
  FUZZ_CHECK(m.event == event);
  checkIdForm(event);
}

util::Result<nostr::Event> readFetchedEvent(std::string_view input) {
  std::string json(input);
  if (auto m = client::parseRelayMessage(json); m && m->type == "EVENT") json = m->eventJson;
  return nostr::parseEvent(json);
}
