// Differential test of stored queries: random events stored through the store into a real
// LMDB, random filters, each answer compared with a plain NIP-01 matcher run over every
// event. The matcher here is written for the test alone, so a fault shared by the store's
// re-check and the relay's live matching still shows.
//
// TIERVALE_DIFF_SEED, TIERVALE_DIFF_EVENTS and TIERVALE_DIFF_FILTERS change the seed and
// the sizes (README: a longer run); the seed is printed with every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/ranges.h>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// NIP-01, read plainly: every present condition must hold.
bool plainMatch(const nostr::Filter& f, const nostr::Event& e) {
  auto listed = [](const auto& list, const auto& value) {
    return !list || std::find(list->begin(), list->end(), value) != list->end();
  };
  if (!listed(f.ids, e.id) || !listed(f.authors, e.pubkey) || !listed(f.kinds, e.kind)) return false;
  if ((f.since && e.created_at < *f.since) || (f.until && e.created_at > *f.until)) return false;
  for (const auto& [letter, values] : f.tags) {
    bool found = false;
    for (const nostr::Tag& t : e.tags)
      found = found || (t.size() >= 2 && t[0] == letter &&
                        std::find(values.begin(), values.end(), t[1]) != values.end());
    if (!found) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Random events and filters over small pools, so that conditions meet many events and the
// keys collide the ways the indexes can: values sharing prefixes or differing only in case,
// ids and keys sharing their first 16 hex digits, addresses whose kinds share a high byte,
// many equal created_at. Events are those the relay stores: single-letter tags carry
// values of 1 to 100 bytes (longer ones are refused, empty ones never indexed), and
// filters name tags by single letters.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 6; i++) authors_.push_back(hex(64));
    // A key sharing its first 16 digits with another, and one in upper case.
    authors_.push_back(authors_[0].substr(0, 16) + hex(48));
    for (int i = 0; i < 3; i++) {
      const std::string h = hex(64);
      values_.insert(values_.end(), {h, upper(h), h + "x"});
    }
    for (const std::string& a : {authors_[0], authors_[1], upper(authors_[1])})
      for (const char* k : {"30023", "30000", "1"})
        for (const char* d : {"slug", "slugger", "", "Slug"}) values_.push_back(fmt::format("{}:{}:{}", k, a, d));
    values_.insert(values_.end(), {"tag", "tag1", "tag12", "tag123", "Tag1", "TAG1", "nostr",
                                   "nostrich", "n", "x", "y", std::string(100, 'v'),
                                   std::string(99, 'v')});
  }

  nostr::Event event(uint64_t n) {
    nostr::Event e;
    // Distinct in the first 16 digits, which the id index keys on.
    e.id = fmt::format("{:016x}", n * 0x9e3779b97f4a7c15ULL) + hex(48);
    e.pubkey = pick(authors_);
    e.created_at = chance(0.01) ? pick<int64_t>({0, 0xFFFFFFFF}) : 1000 + below(400);
    e.kind = pick<int64_t>({1, 1, 1, 2, 7, 1063, 9735, 30000, 30023, 65535});
    for (uint64_t t = below(5); t-- > 0;) {
      if (chance(0.05)) e.tags.push_back({pick(letters_)});
      else if (chance(0.1)) e.tags.push_back({pick<std::string>({"title", "alt", "tt"}), pick(longKeyValues_)});
      else e.tags.push_back({pick(letters_), pick(values_), "extra"});
      e.tags.back().resize(std::min<size_t>(e.tags.back().size(), 2 + below(2)));
    }
    e.content = fmt::format("event {}", n);
    e.sig = std::string(128, '2');
    return e;
  }

  nostr::Filter filter(const std::vector<nostr::Event>& stored) {
    nostr::Filter f;
    if (chance(0.15)) {
      f.ids.emplace();
      for (uint64_t i = below(4); i-- > 0;) {
        const std::string& id = stored[below(stored.size())].id;
        f.ids->push_back(chance(0.2) ? id.substr(0, 16) + hex(48) : chance(0.1) ? upper(id) : id);
      }
    }
    if (chance(0.3)) {
      f.authors.emplace();
      for (uint64_t i = below(4); i-- > 0;) f.authors->push_back(chance(0.1) ? upper(pick(authors_)) : pick(authors_));
    }
    if (chance(0.4)) {
      f.kinds.emplace();
      for (uint64_t i = below(4); i-- > 0;)
        f.kinds->push_back(pick<int64_t>({1, 2, 7, 1063, 30000, 30023, 65535, 65537, 30023 + 65536, -1}));
    }
    if (chance(0.45)) {
      for (uint64_t k = 1 + below(2); k-- > 0;) {
        std::vector<std::string>& values = f.tags[pick(letters_)];
        for (uint64_t i = 1 + below(3); i-- > 0;) values.push_back(pick(values_));
      }
    }
    if (chance(0.25)) f.since = chance(0.1) ? pick<int64_t>({-1, 0, 0xFFFFFFFF, 0x100000000}) : 1000 + below(400);
    if (chance(0.25)) f.until = chance(0.1) ? pick<int64_t>({-1, 0, 0xFFFFFFFF, 0x100000000}) : 1000 + below(400);
    if (chance(0.6)) f.limit = chance(0.05) ? pick<int64_t>({500, 501, 100000}) : 1 + below(40);
    return f;
  }

 private:
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T>
  T pick(const std::vector<T>& from) { return from[below(from.size())]; }
  std::string hex(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += "0123456789abcdef"[below(16)];
    return s;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> authors_;
  std::vector<std::string> values_;
  const std::vector<std::string> letters_ = {"t", "e", "p", "a", "d", "T"};
  // Values of tags with longer keys, which no index holds: a tag of two or more items
  // takes its value out of the index for every later tag, so these stay apart from the
  // values above.
  const std::vector<std::string> longKeyValues_ = {"A title", "tag1 ", "Nostr"};
};

std::string describe(const nostr::Filter& f) {
  std::string out;
  auto list = [&](const char* name, const auto& l) {
    if (!l) return;
    out += fmt::format("{}=[{}] ", name, fmt::join(*l, ","));
  };
  list("ids", f.ids);
  list("authors", f.authors);
  list("kinds", f.kinds);
  for (const auto& [k, v] : f.tags) out += fmt::format("#{}=[{}] ", k, fmt::join(v, ","));
  if (f.since) out += fmt::format("since={} ", *f.since);
  if (f.until) out += fmt::format("until={} ", *f.until);
  return out + fmt::format("limit={}", f.limit);
}

// The store's answer is right when it is the newest events that match, each once, newest
// first, as many as the limit allows; among events sharing the created_at at the limit's
// boundary any may come.
std::string checkAnswer(const nostr::Filter& f, const std::vector<nostr::Event>& all,
                        const std::vector<nostr::Event>& got, size_t& matching) {
  std::vector<const nostr::Event*> want;
  for (const auto& e : all)
    if (plainMatch(f, e)) want.push_back(&e);
  std::stable_sort(want.begin(), want.end(),
                   [](const auto* a, const auto* b) { return a->created_at > b->created_at; });
  matching = want.size();
  const size_t limit = f.limit > 0 && f.limit < 500 ? static_cast<size_t>(f.limit) : 500;
  const size_t n = std::min(limit, want.size());
  if (got.size() != n) return fmt::format("{} events, want {} (of {} matching)", got.size(), n, want.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < got.size(); i++) {
    if (!seen.insert(got[i].id).second) return "delivered twice: " + got[i].id;
    if (!plainMatch(f, got[i])) return "does not match: " + got[i].id;
    if (i > 0 && got[i].created_at > got[i - 1].created_at) return "out of order at " + got[i].id;
  }
  if (n == 0) return "";
  const int64_t boundary = want[n - 1]->created_at;
  for (size_t i = 0; i < n; i++)
    if (want[i]->created_at > boundary && !seen.count(want[i]->id)) return "missing: " + want[i]->id;
  return "";
}

// The store keeps one version per addressable slot (author, kind, first "d" value): the
// highest created_at, the lowest id among equals. Leaves in events what it keeps.
void keepNewestVersions(std::vector<nostr::Event>& events) {
  std::map<std::string, const nostr::Event*> newest;
  auto slotOf = [](const nostr::Event& e) -> std::optional<std::string> {
    const nostr::Tag* d = e.kind >= 30000 && e.kind < 40000 ? nostr::firstTag(e, "d") : nullptr;
    if (!d) return std::nullopt;
    std::string key = e.pubkey;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fmt::format("{}:{}:{}", key, e.kind, (*d)[1]);
  };
  for (const nostr::Event& e : events) {
    if (auto slot = slotOf(e)) {
      const nostr::Event*& best = newest[*slot];
      if (!best || best->created_at < e.created_at || (best->created_at == e.created_at && best->id > e.id))
        best = &e;
    }
  }
  std::set<std::string> kept;
  for (const auto& [slot, e] : newest) kept.insert(e->id);
  std::erase_if(events, [&](const nostr::Event& e) { return slotOf(e) && !kept.contains(e.id); });
}

TEST(QueryDifferential, StoredAnswersMatchAPlainMatcher) {
  const uint64_t seed = envNumber("TIERVALE_DIFF_SEED", 20261220);
  const uint64_t eventCount = envNumber("TIERVALE_DIFF_EVENTS", 3000);
  const uint64_t filterCount = envNumber("TIERVALE_DIFF_FILTERS", 3000);
  SCOPED_TRACE(fmt::format("TIERVALE_DIFF_SEED={} TIERVALE_DIFF_EVENTS={} TIERVALE_DIFF_FILTERS={}",
                           seed, eventCount, filterCount));
  Generator gen(seed);
  testing::TempDir dir;
  LMDBBackend db;
  db.Path = dir.path() + "/db";
  ASSERT_OK(db.Init());

  std::vector<nostr::Event> all;
  for (uint64_t n = 1; n <= eventCount; n++) all.push_back(gen.event(n));
  std::latch saved(static_cast<std::ptrdiff_t>(all.size()));
  std::atomic<int> failures{0};
  for (const auto& e : all)
    db.SaveEventAsync(e, [&](Status s) {
      if (!s.ok() && !s.is(ErrReplaced)) failures++;
      saved.count_down();
    });
  saved.wait();
  ASSERT_EQ(failures.load(), 0);
  keepNewestVersions(all);

  int failed = 0;
  uint64_t answered = 0;  // filters that match at least one event
  for (uint64_t i = 0; i < filterCount && failed < 5; i++) {
    const nostr::Filter f = gen.filter(all);
    auto stream = db.QueryEvents(util::Context::background(), f);
    ASSERT_TRUE(stream.ok()) << describe(f) << ": " << stream.status().message();
    size_t matching = 0;
    const std::string problem = checkAnswer(f, all, testing::drain(**stream), matching);
    if (!problem.empty()) {
      ADD_FAILURE() << "filter " << i << " {" << describe(f) << "}: " << problem;
      failed++;
    }
    answered += matching > 0;
  }
  // Many filters must find something, or the comparison says little (about half do).
  EXPECT_GT(answered, filterCount / 3);
}

}  // namespace
}  // namespace tiervale::notehold
