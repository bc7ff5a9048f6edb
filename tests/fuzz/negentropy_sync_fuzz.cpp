// NIP-77 reconciliation end to end between two sets the input makes (shared items, items
// only one side holds, equal timestamps, ids sharing prefixes), the responder as the
// relay runs it: within a bounded number of rounds the initiator learns exactly the ids
// it holds that the relay lacks and those the relay holds that it lacks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <set>

#include "fuzz_check.h"
#include "nostr/negentropy.h"

using namespace tiervale::nostr::negentropy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t frameLimit = in.ConsumeBool() ? 0 : kMinFrameLimit;
  std::vector<Item> mine, theirs;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 600);
  for (size_t i = 0; i < n; i++) {
    Item it;
    it.timestamp = in.ConsumeIntegralInRange<uint64_t>(0, 20);
    // Ids sharing long prefixes: only the last bytes vary.
    it.id.fill(0xab);
    it.id[29] = static_cast<uint8_t>(i >> 8);
    it.id[30] = static_cast<uint8_t>(i);
    it.id[31] = in.ConsumeIntegral<uint8_t>();
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: mine.push_back(it); theirs.push_back(it); break;
      case 1: mine.push_back(it); break;
      case 2: theirs.push_back(it); break;
    }
  }
  sortItems(mine);
  sortItems(theirs);

  std::vector<Id> have, need;
  std::string message = initiate(mine, frameLimit);
  bool done = false;
  for (int round = 0; round < 64 && !done; round++) {
    if (frameLimit) FUZZ_CHECK(message.size() <= frameLimit);
    auto reply = respond(theirs, message, frameLimit);
    FUZZ_CHECK(reply.ok());
    if (frameLimit) FUZZ_CHECK(reply->size() <= frameLimit);
    auto next = reconcile(mine, *reply, frameLimit, have, need);
    FUZZ_CHECK(next.ok());
    if (!*next) done = true;
    else message = std::move(**next);
  }
  FUZZ_CHECK(done);

  std::set<Id> a, b, wantHave, wantNeed;
  for (const Item& it : mine) a.insert(it.id);
  for (const Item& it : theirs) b.insert(it.id);
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(wantHave, wantHave.end()));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::inserter(wantNeed, wantNeed.end()));
  FUZZ_CHECK(std::set<Id>(have.begin(), have.end()) == wantHave);
  FUZZ_CHECK(std::set<Id>(need.begin(), need.end()) == wantNeed);
  // (Under a frame limit an id may be reported in two rounds; the sets are what counts.)
  return 0;
}
