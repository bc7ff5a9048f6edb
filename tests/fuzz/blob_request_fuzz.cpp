// What a media request brings from outside: its path, its Range header and its Blossom
// authorization, as three lines of the input. A path names a hash only as 64 lower-case
// hex digits; a range is one slice inside the blob; an authorization that passes names
// the key that signed it.
#include "app/media/blob_auth.h"
#include "app/media/media_routes.h"
#include "fuzz_check.h"
#include "util/hex.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzzText(data, size);
  size_t a = input.find('\n');
  std::string_view path = input.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : input.substr(a + 1);
  size_t b = rest.find('\n');
  std::string_view range = rest.substr(0, b);
  std::string_view authorization = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  if (auto hash = app::blobPathHash(path)) FUZZ_CHECK(util::isHex(*hash, 64) && util::lowerHex(*hash) == *hash);
  for (uint64_t blobSize : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40}) {
    app::ByteRange r = app::parseByteRange(range, blobSize);
    if (r.kind == app::ByteRange::Kind::Slice)
      FUZZ_CHECK(r.length > 0 && r.offset < blobSize && r.length <= blobSize - r.offset);
  }
  for (std::string_view verb : {"upload", "get", "list"}) {
    auto auth = app::checkBlobAuth({authorization, verb, std::string(64, 'a'), "relay.example.org"}, 1700000000);
    if (auth.ok()) FUZZ_CHECK(util::isHex(auth->pubkey, 64));
  }
  return 0;
}
