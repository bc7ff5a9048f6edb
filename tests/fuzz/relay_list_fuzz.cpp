// Relay-list parsing of an event fetched from another relay (its EVENT message read as
// the client reads it), judged as a NIP-65 list and as a follow list: every entry is a
// valid relay URL in its normal form, with an address to connect to.
#include "client/relay_list.h"
#include "client/relay_url.h"
#include "event_checks.h"
#include "fuzz_check.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = readFetchedEvent(fuzzText(data, size));
  if (!event.ok()) return 0;
  for (int64_t kind : {event->kind, int64_t{3}, int64_t{10002}}) {
    event->kind = kind;
    for (const client::RelayListEntry& e : client::relayListFromEvent(*event)) {
      FUZZ_CHECK(client::isValidRelayUrl(e.url));
      FUZZ_CHECK(client::normalizeUrl(e.url) == e.url);
      FUZZ_CHECK(client::relayAddress(e.url).has_value());
    }
  }
  return 0;
}
