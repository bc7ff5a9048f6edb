// The cookie parser over one or more Cookie headers (one per input line): a value found
// is one a well-formed cookie may hold, and looking in the request agrees with looking
// in its first header alone when there is one header.
#include "fuzz_check.h"
#include "relay/http/cookies.h"

using namespace tiervale;

namespace {

bool wellFormedValue(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e || c == '"' || c == ';' || c == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzText(data, size);
  relay::HttpRequest request;
  request.method = "GET";
  size_t lines = 0;
  while (!text.empty() || lines == 0) {
    size_t nl = text.find('\n');
    request.headers.emplace_back(lines % 2 ? "cookie" : "Cookie", std::string(text.substr(0, nl)));
    ++lines;
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  for (std::string_view name : {"nip98", "a", "session", ""}) {
    auto value = relay::findCookie(request, name);
    if (value) FUZZ_CHECK(wellFormedValue(*value));
    if (lines == 1) FUZZ_CHECK(value == relay::findCookieInHeader(request.headers[0].second, name));
  }
  return 0;
}
