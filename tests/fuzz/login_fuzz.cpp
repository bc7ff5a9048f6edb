// The web login check as a page request reaches it: the input is the "nip98" cookie's
// value. Whoever it names must be the signer of a kind-27235 event for the domain.
#include <chrono>

#include "app/web/login.h"
#include "fuzz_check.h"
#include "nostr/crypto.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  relay::HttpRequest request;
  request.method = "GET";
  request.headers.emplace_back("Cookie", "nip98=" + std::string(fuzzText(data, size)));
  app::Settings settings;
  settings.Domain = "localhost:3334";
  // A fixed clock a minute after the seeds were signed, so that they stay valid logins.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000060));
  std::string user = app::getLoggedUser(request, settings, now);
  if (user.empty()) return 0;
  FUZZ_CHECK(nostr::isValidPublicKey(user));
  return 0;
}
