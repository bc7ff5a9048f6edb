// A management call as a stranger may send it: the Authorization header (the first line)
// and the body (the rest). An accepted header names a key in lower-case hex and holds for
// that body and method only; a call that reads is read back the same from our own
// writing of it.
#include <chrono>
#include <string>

#include "app/management/rpc_envelope.h"
#include "fuzz_check.h"
#include "nostr/json_write.h"
#include "relay/http/http_auth.h"
#include "util/hex.h"

using namespace tiervale;

namespace {

// The time the seeds are signed at, so that they pass the window.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::string_view kService = "http://127.0.0.1:3334";

util::Result<std::string> check(std::string_view authorization, std::string_view method, std::string_view body) {
  return relay::checkHttpAuth({authorization, method, kService, "/", body}, kNow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzText(data, size);
  size_t nl = text.find('\n');
  std::string_view authorization = text.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  auto key = check(authorization, "POST", body);
  if (key.ok()) {
    FUZZ_CHECK(util::isLowerHex(*key, 64));
    FUZZ_CHECK(!check(authorization, "POST", std::string(body) + " ").ok());
    FUZZ_CHECK(!check(authorization, "PUT", body).ok());
  }

  auto call = app::parseRpcCall(body);
  if (call.ok()) {
    std::string written = "{\"method\":";
    nostr::appendWireString(written, call->method);
    written += ",\"params\":[";
    for (size_t i = 0; i < call->params.size(); i++) {
      if (i) written += ',';
      nostr::appendWireString(written, call->params[i]);
    }
    written += "]}";
    auto again = app::parseRpcCall(written);
    FUZZ_CHECK(again.ok());
    // The writer replaces bytes that are not UTF-8, which the reader never lets through.
    FUZZ_CHECK(again->method == call->method && again->params == call->params);
  }
  return 0;
}
