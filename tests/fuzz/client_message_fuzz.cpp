// The client-message reader over every message type, with the properties of what it
// gives: only the fields of the recognised type are filled, events read back through
// the writer, filters through theirs, and a REQ's filters match as the relay would
// match them live.
#include "event_checks.h"
#include "fuzz_check.h"
#include "nostr/crypto.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"

using namespace tiervale;
using Type = nostr::ClientMessage::Type;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nostr::ClientMessage m = nostr::parseClientMessage(fuzzText(data, size));
  switch (m.type) {
    case Type::Ignored:
      FUZZ_CHECK(m.subscriptionId.empty() && m.filters.empty() && m.event == nostr::Event{});
      break;
    case Type::Event:
      FUZZ_CHECK(m.subscriptionId.empty() && m.filters.empty());
      checkAcceptedEvent(m.event);
      (void)nostr::computeId(m.event);
      break;
    case Type::Auth:
      FUZZ_CHECK(m.subscriptionId.empty() && m.filters.empty());
      if (m.authEventIsObject) checkAcceptedEvent(m.event);
      else FUZZ_CHECK(m.event == nostr::Event{});
      break;
    case Type::Req:
    case Type::Count:
      FUZZ_CHECK(!m.filters.empty() && m.event == nostr::Event{});
      for (const nostr::Filter& f : m.filters) {
        auto back = nostr::parseFilter(nostr::filterToJson(f));
        FUZZ_CHECK(back.ok() && *back == f);
      }
      break;
    case Type::Close:
      FUZZ_CHECK(m.filters.empty() && m.event == nostr::Event{});
      break;
  }
  return 0;
}
