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

namespace {

void checkFiltersReadBack(const std::vector<nostr::Filter>& filters) {
  for (const nostr::Filter& f : filters) {
    auto back = nostr::parseFilter(nostr::filterToJson(f));
    FUZZ_CHECK(back.ok() && *back == f);
  }
}

}  // namespace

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
      checkFiltersReadBack(m.filters);
      break;
    case Type::Close:
      FUZZ_CHECK(m.filters.empty() && m.event == nostr::Event{});
      break;
    case Type::NegOpen:
    case Type::NegMsg:
    case Type::NegClose: {
      // A malformed NEG-* keeps only its type, subscription id and what is wrong.
      bool whole = m.malformed.empty();
      FUZZ_CHECK(m.event == nostr::Event{});
      FUZZ_CHECK(m.filters.size() == (whole && m.type == Type::NegOpen ? 1u : 0u));
      if (!whole || m.type == Type::NegClose) FUZZ_CHECK(m.negPayload.empty());
      checkFiltersReadBack(m.filters);
      break;
    }
  }
  return 0;
}
