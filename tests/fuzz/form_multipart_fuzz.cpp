// The multipart form reader as a POST reaches it: the input's first line is the
// Content-Type header, the rest the body.
#include "fuzz_check.h"
#include "relay/http/form.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzText(data, size);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view contentType = text.substr(0, nl), body = text.substr(nl + 1);
  auto fields = relay::parseFormBody(contentType, body);
  FUZZ_CHECK(fields.size() <= relay::kMaxMultipartParts);
  for (const auto& [name, value] : fields) FUZZ_CHECK(name.size() + value.size() <= body.size());

  relay::HttpRequest request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::string(contentType));
  request.body = std::string(body);
  std::string pubkey = relay::formValue(request, "pubkey");
  bool found = false;
  for (const auto& [name, value] : fields)
    if (name == "pubkey") {
      FUZZ_CHECK(value == pubkey);
      found = true;
      break;
    }
  if (!found) FUZZ_CHECK(pubkey.empty());
  return 0;
}
