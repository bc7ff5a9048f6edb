// The stored-record decoder, as a query reads records back: a record either decodes to
// an event that encodes to the very same bytes, or is refused.
#include "fuzz_check.h"
#include "notehold/binary/record.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record = fuzzText(data, size);
  nostr::Event event;
  if (!notehold::binary::Unmarshal(record, event).ok()) return 0;
  FUZZ_CHECK(event.extraMembers.empty());
  auto encoded = notehold::binary::Marshal(event);
  FUZZ_CHECK(encoded.ok());
  FUZZ_CHECK(*encoded == record);
  return 0;
}
