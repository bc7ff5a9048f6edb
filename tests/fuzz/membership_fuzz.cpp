// The membership-file reader as start-up reads the file, and its writer: what is read
// is written in a form that reads back as the same members, and that form is stable.
#include "app/membership/membership_file.h"
#include "fuzz_check.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  app::Members members;
  if (!app::decodeMembers(fuzzText(data, size), members).ok()) return 0;
  std::string written = app::encodeMembers(members);
  app::Members back;
  FUZZ_CHECK(app::decodeMembers(written, back).ok());
  FUZZ_CHECK(back == members);
  FUZZ_CHECK(app::encodeMembers(back) == written);
  return 0;
}
