// NIP-19 decoding of an npub (the web's invite and remove forms accept them), and the
// encoder: a decoded key encodes to the same text in lower case, and any 64 hex digits
// survive the trip out and back.
#include <algorithm>
#include <cctype>

#include "fuzz_check.h"
#include "nostr/nip19.h"

using namespace tiervale;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzText(data, size);
  if (auto key = nostr::decodeNpub(text)) {
    FUZZ_CHECK(key->size() == 64 && lower(*key) == *key);
    auto npub = nostr::encodeNpub(*key);
    FUZZ_CHECK(npub.has_value());
    FUZZ_CHECK(*npub == lower(text));
  }
  if (auto npub = nostr::encodeNpub(text)) {
    auto key = nostr::decodeNpub(*npub);
    FUZZ_CHECK(key.has_value());
    FUZZ_CHECK(*key == lower(text));
  }
  return 0;
}
