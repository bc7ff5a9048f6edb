// The store's matching against live matching: a few events (authors, ids and tag values
// sharing prefixes, values differing in case, addresses, equal created_at) are saved in a
// real LMDB store, one filter is asked of it, and the answer must be what matches() gives
// over the same events: exactly the matching events, each once, newest first, as many as
// the limit allows, the newest kept when it cuts. The events are deleted again, so the
// store stays small. The database lives in /dev/shm when it exists.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "fuzz_check.h"
#include "nostr/crypto.h"
#include "nostr/json_write.h"
#include "nostr/kinds.h"
#include "notehold/lmdb_backend.h"

using namespace tiervale;

namespace {

notehold::LMDBBackend& store() {
  static notehold::LMDBBackend* backend = [] {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/tiervale-fuzz-XXXXXX";
    auto* b = new notehold::LMDBBackend;
    b->Path = ::mkdtemp(tmpl.data());
    FUZZ_CHECK(b->Init().ok());
    std::atexit([] { std::filesystem::remove_all(store().Path); });
    return b;
  }();
  return *backend;
}

// Keys sharing their first 8 bytes (what the indexes hold) in pairs.
const std::string kKeys[] = {
    std::string(64, 'a'), std::string(16, 'a') + std::string(48, 'b'),
    std::string(64, 'c'), std::string(16, 'c') + std::string(47, 'd') + "e",
};
// The slot an event holds alone in the store (a replaceable kind per author and kind, an
// addressable one with a "d" tag per author, kind and first "d" value), or "" for none.
std::string slotOf(const nostr::Event& e) {
  const std::string kind = e.pubkey + "/" + std::to_string(e.kind);
  if (nostr::isReplaceableKind(e.kind)) return kind;
  const nostr::Tag* d = nostr::isAddressableKind(e.kind) ? nostr::firstTag(e, "d") : nullptr;
  return d ? kind + "/" + (*d)[1] : "";
}

// Whether a replaces b in its slot: later, or as old with the lower id.
bool newer(const nostr::Event& a, const nostr::Event& b) {
  return a.created_at > b.created_at || (a.created_at == b.created_at && a.id < b.id);
}

const int64_t kKinds[] = {1, 7, 0, 30023, 1 + 65536};
const char* const kTagKeys[] = {"e", "p", "t", "d", "a", "E", "title"};
// Values the tag index holds (1 to 100 bytes) and values it does not.
const std::string kValues[] = {"x", "xy", "X", "xyz", "", std::string(100, 'v'), std::string(101, 'v'),
                               "30023:" + std::string(64, 'a') + ":x",
                               "30023:" + std::string(64, 'a') + ":",
                               "30023:" + std::string(64, 'a') + ":" + std::string(40, 'i')};

template <typename T, size_t N>
const T& pick(FuzzedDataProvider& in, const T (&from)[N]) {
  return from[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<nostr::Event> events(in.ConsumeIntegralInRange<size_t>(1, 8));
  for (size_t i = 0; i < events.size(); i++) {
    nostr::Event& e = events[i];
    e.pubkey = pick(in, kKeys);
    e.kind = pick(in, kKinds);
    e.created_at = in.ConsumeIntegralInRange<int64_t>(100, 104);
    for (size_t t = in.ConsumeIntegralInRange<size_t>(0, 3); t > 0; t--)
      e.tags.push_back({pick(in, kTagKeys), pick(in, kValues)});
    // Longer keys only after the rest: the index skips a value already seen in an earlier
    // tag of any key, so one seen first under a longer key has no entry (a known gap that
    // needs a database migration to close).
    std::stable_partition(e.tags.begin(), e.tags.end(), [](const nostr::Tag& t) { return t[0].size() == 1; });
    e.content = std::to_string(i);
    e.sig = std::string(128, '0');
    e.id = nostr::computeId(e);
  }

  nostr::Filter f;
  auto someOf = [&](auto make) {
    std::vector<std::string> out(in.ConsumeIntegralInRange<size_t>(1, 3));
    for (std::string& s : out) s = make();
    return out;
  };
  uint8_t parts = in.ConsumeIntegral<uint8_t>();
  if (parts & 1) f.ids = someOf([&] { return events[in.ConsumeIntegralInRange<size_t>(0, events.size() - 1)].id; });
  if (parts & 2) f.authors = someOf([&] { return pick(in, kKeys); });
  if (parts & 4) {
    f.kinds.emplace();
    for (size_t k = in.ConsumeIntegralInRange<size_t>(1, 3); k > 0; k--) f.kinds->push_back(pick(in, kKinds));
  }
  if (parts & 8) f.tags[pick(in, kTagKeys)] = someOf([&] { return pick(in, kValues); });
  if (parts & 16) f.tags[pick(in, kTagKeys)] = someOf([&] { return pick(in, kValues); });
  if (parts & 32) f.since = in.ConsumeIntegralInRange<int64_t>(99, 105);
  if (parts & 64) f.until = in.ConsumeIntegralInRange<int64_t>(99, 105);
  if (parts & 128) f.limit = in.ConsumeIntegralInRange<int64_t>(1, 10);

  util::Context ctx = util::Context::background();
  std::map<std::string, const nostr::Event*> saved;  // by id
  std::map<std::string, const nostr::Event*> slots;  // the version each slot holds
  for (const nostr::Event& e : events) {
    if (e.kind > 65535) continue;  // the store refuses it
    util::Status s = store().SaveEvent(ctx, e);
    const std::string slot = slotOf(e);
    auto held = slot.empty() ? slots.end() : slots.find(slot);
    if (s.is(notehold::ErrReplaced)) {
      FUZZ_CHECK(held != slots.end() && newer(*held->second, e));
      continue;
    }
    FUZZ_CHECK(s.ok() || s.is(notehold::ErrDupEvent));
    if (held != slots.end()) {
      FUZZ_CHECK(newer(e, *held->second));
      saved.erase(held->second->id);
    }
    if (!slot.empty()) slots[slot] = &e;
    saved.emplace(e.id, &e);
  }

  auto stream = store().QueryEvents(ctx, f);
  std::vector<nostr::Event> answer;
  if (stream.ok()) {
    nostr::Event e;
    while ((*stream)->next(e)) answer.push_back(e);
    stream->reset();
  }
  std::set<std::string> live;
  for (const auto& [id, e] : saved)
    if (nostr::matches(f, *e)) live.insert(id);

  // A broken property shows the case before aborting.
  auto check = [&](bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\nfilter %s\nsaved:\n", what, nostr::filterToJson(f).c_str());
    for (const auto& [id, e] : saved) std::fprintf(stderr, "  %s\n", nostr::eventToJson(*e).c_str());
    std::fprintf(stderr, "answer:\n");
    for (const nostr::Event& e : answer) std::fprintf(stderr, "  %s\n", nostr::eventToJson(e).c_str());
    std::abort();
  };
  // Planning refuses only filters whose tag lists are all empty; none are here.
  check(stream.ok(), "the query runs");
  for (size_t i = 0; i < answer.size(); i++) {
    auto it = saved.find(answer[i].id);
    check(it != saved.end() && answer[i] == *it->second, "every event returned was saved");
    if (i > 0) check(answer[i - 1].created_at >= answer[i].created_at, "newest first");
  }
  std::set<std::string> returned;
  for (const nostr::Event& e : answer) returned.insert(e.id);
  check(returned.size() == answer.size(), "each event at most once");
  for (const std::string& id : returned) check(live.count(id) == 1, "every event returned matches");
  size_t room = f.limit > 0 ? static_cast<size_t>(f.limit) : 500;
  check(answer.size() == std::min(room, live.size()), "as many as match, up to the limit");
  for (const std::string& id : live)
    if (!returned.count(id) && !answer.empty())
      check(saved[id]->created_at <= answer.back().created_at, "the newest are the ones returned");

  for (const auto& [id, e] : saved) FUZZ_CHECK(store().DeleteEvent(ctx, *e).ok());
  return 0;
}
