// The per-message costs of the Nostr core on the relay's hot path: reading an EVENT
// message, checking its id and signature, the expiration and protection checks every
// published event passes, writing it for a subscriber, matching it against a live filter.
//   build/nostr_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "nostr/crypto.h"
#include "nostr/expiration.h"
#include "nostr/filter.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "relay/websocket/protected_events.h"

namespace tiervale::nostr {
namespace {

Event signedNote(size_t contentBytes) {
  static const KeyPair key = generateKeyPair();
  Event e;
  e.created_at = 1700000000;
  e.kind = 1;
  e.tags = {{"e", std::string(64, 'a'), "wss://relay.example.com/", "reply"},
            {"p", std::string(64, 'b')},
            {"t", "nostr"}};
  e.content.reserve(contentBytes);
  while (e.content.size() < contentBytes) e.content += "Grüße <world> & \"friends\"\n ";
  e.content.resize(contentBytes);
  signEvent(e, key.secretHex);
  return e;
}

void BM_ParseEventMessage(benchmark::State& state) {
  const std::string text = "[\"EVENT\"," + eventToJson(signedNote(state.range(0))) + "]";
  for (auto _ : state) benchmark::DoNotOptimize(parseClientMessage(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEventMessage)->Arg(280)->Arg(8000);

void BM_ComputeId(benchmark::State& state) {
  const Event e = signedNote(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(computeId(e));
}
BENCHMARK(BM_ComputeId)->Arg(280)->Arg(8000);

void BM_VerifySignature(benchmark::State& state) {
  const Event e = signedNote(280);
  const auto hash = eventHash(e);
  for (auto _ : state) benchmark::DoNotOptimize(verifySignature(e.pubkey, e.sig, hash));
}
BENCHMARK(BM_VerifySignature);

// Arg 0: a note; 1: a note with an expiration; 2: a repost embedding a note (the one
// case whose content is parsed).
void BM_PublishChecks(benchmark::State& state) {
  Event e = signedNote(280);
  if (state.range(0) == 1) e.tags.push_back({"expiration", "4000000000"});
  if (state.range(0) == 2) {
    e.content = eventToJson(e);
    e.kind = 6;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(expiredNow(e));
    benchmark::DoNotOptimize(relay::protectedEventRefusal(e, ""));
  }
}
BENCHMARK(BM_PublishChecks)->Arg(0)->Arg(1)->Arg(2);

void BM_EventToJson(benchmark::State& state) {
  const Event e = signedNote(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(eventToJson(e));
}
BENCHMARK(BM_EventToJson)->Arg(280)->Arg(8000);

void BM_MatchFilter(benchmark::State& state) {
  const Event e = signedNote(280);
  auto filter = parseFilter(R"({"kinds":[0,1,7],"#p":["x","y",")" + std::string(64, 'b') + R"("]})");
  for (auto _ : state) benchmark::DoNotOptimize(matches(*filter, e));
}
BENCHMARK(BM_MatchFilter);

}  // namespace
}  // namespace tiervale::nostr

BENCHMARK_MAIN();
