// make_events N [SEED [SECRET]]: N signed, varied events as JSON lines on standard output,
// oldest first, for measuring the operator tools (bench/tools_speed.sh). Signing runs on
// every core. The mix: notes with tags (70%), reactions (10%), profiles, follow and relay
// lists (replaceable, 10%), long-form articles with a "d" tag (addressable, 10%); 1000
// authors; contents of 40 to 2000 bytes. With SECRET (a secret key in hex), every event is
// a note by that one key instead, so that all N stay stored (bench/member_deletion.mjs).
// With RECIPIENT too (a public key in hex), each event's one tag is ["p", RECIPIENT]; with
// "notes" or "wraps" after it, each is a note (kind 1) or a gift wrap (kind 1059) signed
// by one of 999 keys made from SEED (secret: SEED in 16 hex digits, then the key's number
// from 1 in 48), as one-time keys sign wraps, the same contents and signers for one SEED,
// so that notes and wraps of one size and one spread of authors can be compared
// (bench/gift_wraps.mjs).
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nostr/crypto.h"
#include "nostr/json_write.h"

using namespace tiervale;

namespace {

constexpr int kAuthors = 1000;
constexpr int64_t kStart = 1600000000;

nostr::Event shape(std::mt19937_64& rng, uint64_t n, const std::vector<nostr::KeyPair>& keys,
                   const nostr::KeyPair*& signer) {
  signer = &keys[rng() % keys.size()];
  nostr::Event e;
  e.created_at = kStart + static_cast<int64_t>(n);
  std::string text(40 + rng() % 1960, 'a');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  unsigned pick = rng() % 100;
  const std::string& someone = keys[rng() % keys.size()].publicHex;
  if (pick < 70) {
    e.kind = 1;
    e.content = std::move(text);
    e.tags = {{"t", fmt::format("topic{}", rng() % 50)}, {"p", someone}};
    if (rng() % 2) e.tags.push_back({"e", std::string(64, "0123456789abcdef"[rng() % 16])});
  } else if (pick < 80) {
    e.kind = 7;
    e.content = "+";
    e.tags = {{"p", someone}, {"e", std::string(64, 'e')}};
  } else if (pick < 90) {
    e.kind = std::array<int64_t, 3>{0, 3, 10002}[rng() % 3];
    e.content = std::move(text);
    if (e.kind == 3) e.tags = {{"p", someone}};
  } else {
    e.kind = 30023;
    e.content = std::move(text);
    e.tags = {{"d", fmt::format("article{}", rng() % 20)}, {"title", "a title"}};
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_events N [SEED [SECRET [RECIPIENT [notes|wraps]]]] > events.jsonl\n");
    return 2;
  }
  const uint64_t total = std::strtoull(argv[1], nullptr, 10);
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::vector<nostr::KeyPair> keys;
  const bool oneAuthor = argc > 3;
  if (oneAuthor) {
    auto pub = nostr::publicKeyOf(argv[3]);
    if (!pub) {
      std::fprintf(stderr, "make_events: SECRET is not a secret key in hex\n");
      return 2;
    }
    keys.push_back({argv[3], *pub});
  }
  const std::string recipient = argc > 4 ? argv[4] : "";
  const std::string spread = argc > 5 ? argv[5] : "";
  for (int i = oneAuthor ? 1 : 0; i < kAuthors; i++) {
    if (spread.empty()) {
      keys.push_back(nostr::generateKeyPair());
      continue;
    }
    std::string secret = fmt::format("{:016x}{:048x}", seed, i);
    keys.push_back({secret, *nostr::publicKeyOf(secret)});
  }

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  constexpr uint64_t kBlock = 20000;
  for (uint64_t base = 0; base < total; base += kBlock) {
    uint64_t count = std::min(kBlock, total - base);
    std::vector<std::string> lines(count);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        for (uint64_t i = t; i < count; i += threads) {
          std::mt19937_64 rng(seed * 1000003 + base + i);
          const nostr::KeyPair* signer = nullptr;
          nostr::Event e = shape(rng, base + i, keys, signer);
          if (oneAuthor) {
            e.kind = 1;
            signer = &keys[0];
          }
          if (!recipient.empty()) e.tags = {{"p", recipient}};
          if (!spread.empty()) {
            e.kind = spread == "wraps" ? 1059 : 1;
            signer = &keys[1 + rng() % (keys.size() - 1)];
          }
          nostr::signEvent(e, signer->secretHex);
          lines[i] = nostr::eventToJson(e);
        }
      });
    }
    for (auto& w : workers) w.join();
    for (const std::string& l : lines) {
      std::fwrite(l.data(), 1, l.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  return 0;
}
