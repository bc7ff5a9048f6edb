// Storage engine throughput: saves with 1, 8 and 64 concurrent savers (and how many
// requests one commit carries), and the common query shapes on a store of 100,000 events.
//
//   build/bench/store_bench [directory]   (default: a fresh directory under /tmp)
//
// Build in Release for figures worth comparing. Runs for well under two minutes.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "notehold/lmdb_backend.h"

namespace {

using namespace tiervale;
using Clock = std::chrono::steady_clock;

constexpr int kAuthors = 1000;
constexpr int kTagValues = 100;
constexpr int kStoreSize = 100000;

// Puts a in the first 16 digits, b in the next 16 and zeros in the last 32, so that hex64(1, 2) is
// 64 digits long and two numbers are enough to keep keys distinct.
std::string hex64(uint64_t a, uint64_t b) { return fmt::format("{:016x}{:016x}{:032x}", a, b, 0); }

// Derives an author's key from its index alone, so the query shapes can ask for the same authors
// the fixture stored. The odd multiplier spreads the first digits over the key space, and i + 1
// keeps author 0 from starting with zeros.
std::string authorKey(int i) { return hex64(0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1), i); }

// A plausible short note: one of 1000 authors, kinds 1 and 7, a topic tag and a reply tag.
// Topics have one width, so that no value is a prefix of another (tag scans match prefixes).
nostr::Event note(uint64_t n, std::mt19937_64& rng) {
  nostr::Event e;
  // The random first half scatters the ids, and n in the second half keeps them distinct even if
  // the generator repeats itself.
  e.id = hex64(rng(), n);
  e.pubkey = authorKey(static_cast<int>(rng() % kAuthors));
  e.created_at = 1700000000 + static_cast<int64_t>(n);
  // One note in five is a reaction: of 100,000 events, 20,000 are of kind 7 and 80,000 of kind 1.
  e.kind = n % 5 == 0 ? 7 : 1;
  e.tags = {{"t", fmt::format("topic{:03d}", rng() % kTagValues)}, {"e", hex64(rng(), rng())}};
  e.content = std::string(200, 'x');
  // Has the length of a signature but signs nothing, so no signing time enters the figures.
  e.sig = std::string(128, 'f');
  return e;
}

// Deletes what an earlier run left under this name, so that a store starts empty. The directory is
// not created here: Init gets a path that does not exist yet.
std::string freshDir(const std::string& base, const std::string& name) {
  std::string dir = base + "/" + name;
  std::filesystem::remove_all(dir);
  return dir;
}

void benchSaves(const std::string& base) {
  fmt::print("saves (synchronous SaveEvent per saver, each waiting for its durable commit)\n");
  fmt::print("{:>7} {:>9} {:>12} {:>14}\n", "savers", "events", "events/s", "events/commit");
  for (int savers : {1, 8, 64}) {
    notehold::LMDBBackend db;
    db.Path = freshDir(base, fmt::format("saves{}", savers));
    if (auto s = db.Init(); !s.ok()) return fmt::print("init: {}\n", s.message());
    // A lone saver shares its commits with nobody, so each row has its own count: 1 x 1500, 8 x
    // 600 and 64 x 150 make 1500, 4800 and 9600 events.
    const int perSaver = savers == 1 ? 1500 : savers == 8 ? 600 : 150;
    std::atomic<int> failures{0};
    auto start = Clock::now();
    {
      // The block ends before the clock is read: destroying the vector joins every jthread, so the
      // time covers the last save too.
      std::vector<std::jthread> threads;
      for (int t = 0; t < savers; t++)
        threads.emplace_back([&, t] {
          // A generator for each thread, since mt19937_64 may not be shared without a lock.
          std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
          // Savers number their notes in separate ranges: with 600 each, saver 2 writes 1200 to
          // 1799.
          for (int i = 0; i < perSaver; i++)
            if (!db.SaveEvent(util::Context::background(), note(static_cast<uint64_t>(t * perSaver + i), rng)).ok())
              failures++;
        });
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    auto stats = db.writerStats();
    int total = savers * perSaver;
    // The backend is new for each row, so its counters hold this row alone. The divisor is at
    // least 1, in case nothing was committed.
    fmt::print("{:>7} {:>9} {:>12.0f} {:>14.1f}{}\n", savers, total, total / secs,
               static_cast<double>(stats.requests) / static_cast<double>(std::max<uint64_t>(stats.commits, 1)),
               failures ? fmt::format("  ({} failed)", failures.load()) : "");
  }
}

// Stores the fixture through the asynchronous path. The seed is fixed, so each run queries the
// same events.
void fill(notehold::LMDBBackend& db) {
  std::mt19937_64 rng(42);
  // Counts one callback per event, whatever its status: a save that failed must count down too, or
  // the wait below would not end.
  std::latch done(kStoreSize);
  auto start = Clock::now();
  for (int n = 0; n < kStoreSize; n++) {
    db.SaveEventAsync(note(static_cast<uint64_t>(n), rng), [&](util::Status) { done.count_down(); });
    // Keep the queue from holding the whole fixture at once.
    if (n % 4096 == 4095) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The callbacks hold a reference to the latch in this frame, so the function may not return
  // before the last of them.
  done.wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto stats = db.writerStats();
  fmt::print("filled {} events in {:.1f} s with asynchronous saves ({:.0f} events/s, {:.0f} events/commit)\n\n",
             kStoreSize, secs, kStoreSize / secs,
             static_cast<double>(stats.requests) / static_cast<double>(std::max<uint64_t>(stats.commits, 1)));
}

void benchQueries(const std::string& base) {
  notehold::LMDBBackend db;
  db.Path = freshDir(base, "queries");
  if (auto s = db.Init(); !s.ok()) return fmt::print("init: {}\n", s.message());
  fill(db);

  // Ids of stored events, for the ids shape.
  std::vector<std::string> someIds;
  {
    nostr::Filter f;
    f.limit = 10;
    auto stream = db.QueryEvents(util::Context::background(), f);
    for (nostr::Event e; (*stream)->next(e);) someIds.push_back(e.id);
  }
  struct Shape {
    std::string name;
    // Takes the number of the query, so that successive queries move through the authors or topics
    // instead of repeating one.
    std::function<nostr::Filter(int)> filter;
  };
  const std::vector<Shape> shapes = {
      {"kinds [1], limit 500", [](int) {
         nostr::Filter f;
         // About 80,000 events match, so here the limit decides how many are read.
         f.kinds = std::vector<int64_t>{1};
         f.limit = 500;
         return f;
       }},
      {"one author", [](int i) {
         nostr::Filter f;
         // With 100,000 events over 1000 random authors, a query finds about 100.
         f.authors = std::vector<std::string>{authorKey(i % kAuthors)};
         return f;
       }},
      {"one tag value", [](int i) {
         nostr::Filter f;
         // 100 topics share the store, so a query finds about 1000 events. The format must stay
         // the one note() uses, or nothing matches.
         f.tags["t"] = {fmt::format("topic{:03d}", i % kTagValues)};
         return f;
       }},
      {"10 ids", [&](int) {
         nostr::Filter f;
         f.ids = someIds;
         return f;
       }},
  };
  fmt::print("queries on {} events (one reader thread, stream read to its end)\n", kStoreSize);
  fmt::print("{:<22} {:>10} {:>12} {:>14}\n", "shape", "queries/s", "events/query", "events/s");
  for (const Shape& shape : shapes) {
    int queries = 0;
    size_t events = 0;
    auto start = Clock::now();
    double secs = 0;
    // The time is looked at only after a whole query, so at least one runs and the divisions below
    // never have a zero count.
    while (secs < 2.0) {
      auto stream = db.QueryEvents(util::Context::background(), shape.filter(queries));
      if (!stream.ok()) return fmt::print("{}: {}\n", shape.name, stream.status().message());
      for (nostr::Event e; (*stream)->next(e);) events++;
      queries++;
      secs = std::chrono::duration<double>(Clock::now() - start).count();
    }
    fmt::print("{:<22} {:>10.0f} {:>12.1f} {:>14.0f}\n", shape.name, queries / secs,
               static_cast<double>(events) / queries, static_cast<double>(events) / secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  // A first argument with a leading dash, such as --help, gets the usage text instead of becoming
  // a directory name.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fmt::print(stderr, "usage: {} [directory]\n", argv[0]);
    return 2;
  }
  if (argc > 1) {
    base = argv[1];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own buffer, and tmpl holds the
    // real name afterwards.
    if (!::mkdtemp(tmpl.data())) return 1;
    base = tmpl;
  }
  benchSaves(base);
  fmt::print("\n");
  benchQueries(base);
  // Only the temporary directory made above is removed; stores under a directory given by the user
  // stay there.
  if (argc <= 1) std::filesystem::remove_all(base);
  return 0;
}
