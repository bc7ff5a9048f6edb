// The JSON writer over any bytes: a string in wire form is valid JSON (and valid UTF-8)
// that reads back as the same text when the text was valid UTF-8; an event made of
// arbitrary fields is written as JSON the event reader accepts, and any event the reader
// accepts reads back from what the writer makes of it (checkAcceptedEvent).
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include "event_checks.h"
#include "fuzz_check.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"

using namespace tiervale;

namespace {

bool validUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

void checkWireString(std::string_view s) {
  std::string out;
  nostr::appendWireString(out, s);
  FUZZ_CHECK(validUtf8(out));
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  simdjson::dom::parser parser;
  std::string_view back;
  FUZZ_CHECK(parser.parse(out).get(back) == simdjson::SUCCESS);
  if (validUtf8(s)) FUZZ_CHECK(back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  nostr::Event event;
  event.id = in.ConsumeRandomLengthString(80);
  event.pubkey = in.ConsumeRandomLengthString(80);
  event.created_at = in.ConsumeIntegral<int64_t>();
  event.kind = in.ConsumeIntegral<int64_t>();
  size_t tags = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < tags; ++i) {
    nostr::Tag tag(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (std::string& item : tag) item = in.ConsumeRandomLengthString(40);
    event.tags.push_back(std::move(tag));
  }
  event.sig = in.ConsumeRandomLengthString(140);
  event.content = in.ConsumeRemainingBytesAsString();

  checkWireString(event.content);
  auto read = nostr::parseEvent(nostr::eventToJson(event));
  FUZZ_CHECK(read.ok());
  checkAcceptedEvent(*read);
  bool allValid = validUtf8(event.id) && validUtf8(event.pubkey) && validUtf8(event.sig) &&
                  validUtf8(event.content);
  for (const nostr::Tag& tag : event.tags)
    for (const std::string& item : tag) allValid = allValid && validUtf8(item);
  if (allValid) FUZZ_CHECK(*read == event);
  return 0;
}
