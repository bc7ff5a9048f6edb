// Profile parsing of a kind-0 event fetched from another relay (its EVENT message read
// as the client reads it), and the label the pages show for it.
#include "app/profiles/profile_lookup.h"
#include "event_checks.h"
#include "fuzz_check.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = readFetchedEvent(fuzzText(data, size));
  if (!event.ok()) return 0;
  for (int64_t kind : {event->kind, int64_t{0}}) {
    event->kind = kind;
    auto profile = app::profileFromEvent(*event);
    if (!profile) continue;
    FUZZ_CHECK(kind == 0 && profile->pubkey == event->pubkey);
    FUZZ_CHECK(profile->event && *profile->event == *event);
    std::string label = app::profileLabel(*profile);
    if (!profile->name.empty()) FUZZ_CHECK(label == profile->name);
    else if (!profile->displayName.empty()) FUZZ_CHECK(label == profile->displayName);
    else FUZZ_CHECK(!label.empty() || event->pubkey.empty());
  }
  return 0;
}
