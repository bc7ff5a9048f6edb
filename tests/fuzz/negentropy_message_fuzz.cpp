// The NIP-77 message decoder as the relay meets a NEG-MSG (after the hex), and the
// responder's answer over a stored set: a decoded message re-encodes to one that decodes
// the same, and every answer is a message within the frame limit.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "nostr/negentropy.h"

using namespace tiervale::nostr::negentropy;

namespace {

bool sameBound(const Bound& a, const Bound& b) {
  return a.timestamp == b.timestamp && a.id == b.id && a.idLength == b.idLength;
}

bool sameMessage(const Message& a, const Message& b) {
  if (a.ranges.size() != b.ranges.size()) return false;
  for (size_t i = 0; i < a.ranges.size(); i++) {
    const Range &x = a.ranges[i], &y = b.ranges[i];
    if (!sameBound(x.upper, y.upper) || x.mode != y.mode) return false;
    if (x.mode == Mode::Fingerprint && x.fingerprint != y.fingerprint) return false;
    if (x.mode == Mode::IdList && x.ids != y.ids) return false;
  }
  return true;
}

// A stored set of 300 items over 100 timestamps, some sharing one.
const std::vector<Item>& storedItems() {
  static const std::vector<Item> items = [] {
    std::vector<Item> v;
    for (uint64_t i = 0; i < 300; i++) {
      Item it;
      it.timestamp = 1700000000 + i / 3;
      for (size_t b = 0; b < it.id.size(); b++) it.id[b] = static_cast<uint8_t>(i * 31 + b * 7);
      v.push_back(it);
    }
    sortItems(v);
    return v;
  }();
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto message = decodeMessage(bytes); message.ok()) {
    std::string again = encodeMessage(*message);
    auto back = decodeMessage(again);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(sameMessage(*back, *message));
  }
  for (size_t limit : {size_t{0}, kMinFrameLimit}) {
    auto reply = respond(storedItems(), bytes, limit);
    if (!reply.ok()) continue;
    if (limit) FUZZ_CHECK(reply->size() <= limit);
    if (*reply != std::string(1, static_cast<char>(kProtocolVersion)))
      FUZZ_CHECK(decodeMessage(*reply).ok());
  }
  return 0;
}
