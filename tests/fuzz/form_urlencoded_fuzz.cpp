// The URL-encoded form reader as a POST reaches it, and the query-component decoder:
// what it gives decodes from the body, field by field.
#include "fuzz_check.h"
#include "relay/http/form.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzzText(data, size);
  auto fields = relay::parseFormBody("application/x-www-form-urlencoded", body);
  size_t pairs = 1;
  for (char c : body) pairs += c == '&';
  FUZZ_CHECK(fields.size() <= pairs);
  for (const auto& [name, value] : fields) FUZZ_CHECK(name.size() + value.size() <= body.size());

  relay::HttpRequest request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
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

  auto decoded = relay::decodeQueryComponent(body);
  if (decoded) FUZZ_CHECK(decoded->size() <= body.size());
  return 0;
}
