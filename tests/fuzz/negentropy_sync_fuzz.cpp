// NIP-77 reconciliation end to end between two sets the input makes (shared items, items
// only one side holds, equal timestamps, ids sharing prefixes), the responder as the
// relay runs it: within a bounded number of rounds the initiator learns exactly the ids
// it holds that the relay lacks and those the relay holds that it lacks, each once.
//
// The fingerprint of a range is a sum of its ids, so sets whose differences sum to zero
// look equal: real ids are hashes, which makes that as unlikely as a hash collision.
// The ids here share prefixes of up to 24 bytes and are hash-like in the rest (at least
// 64 bits), or the fuzzer finds such sums rather than faults.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <set>

#include "fuzz_check.h"
#include "nostr/negentropy.h"

using namespace tiervale::nostr::negentropy;

namespace {
// splitmix64's finaliser: a bijection, so distinct seeds give distinct words.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t frameLimit = in.ConsumeBool() ? 0 : kMinFrameLimit;
  std::vector<Item> mine, theirs;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 600);
  for (size_t i = 0; i < n; i++) {
    Item it;
    it.timestamp = in.ConsumeIntegralInRange<uint64_t>(0, 20);
    size_t shared = 8 * in.ConsumeIntegralInRange<size_t>(0, 3);
    uint64_t seed = i << 8 | in.ConsumeIntegral<uint8_t>();
    it.id.fill(0xab);
    for (size_t j = shared; j < it.id.size(); j += 8) {
      uint64_t word = mix(seed * 4 + j / 8);
      std::copy_n(reinterpret_cast<const uint8_t*>(&word), std::min<size_t>(8, it.id.size() - j),
                  it.id.begin() + j);
    }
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
  // Each once: the sync command fetches and sends what these lists name.
  FUZZ_CHECK(have.size() == wantHave.size());
  FUZZ_CHECK(need.size() == wantNeed.size());
  return 0;
}
