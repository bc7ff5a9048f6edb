// Shared fixtures of the storage engine's tests: a temporary directory, a real store in
// it, events built by hand (the store does not verify signatures) and raw reads of the
// databases.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nostr/event.h"
#include "notehold/lmdb/lib.h"
#include "notehold/lmdb_backend.h"
#include "util/status.h"

#define ASSERT_OK(expr)                                    \
  do {                                                     \
    const ::tiervale::util::Status _s = (expr);            \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.message(); \
  } while (0)

namespace tiervale::notehold::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "notehold-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 64 hex digits whose first 16 encode n: distinct n give distinct index keys.
inline std::string hexId(uint64_t n, char fill = '0') {
  return fmt::format("{:016x}", n) + std::string(48, fill);
}

inline nostr::Event makeEvent(uint64_t n, int64_t createdAt, int64_t kind = 1,
                              nostr::Tags tags = {}, std::string pubkey = std::string(64, '1')) {
  nostr::Event e;
  e.id = hexId(n);
  e.pubkey = std::move(pubkey);
  e.created_at = createdAt;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = fmt::format("event {}", n);
  e.sig = std::string(128, '2');
  return e;
}

// Filters for case tables: F().authors({a}).kinds({1}).since(100).
struct F {
  nostr::Filter f;
  F& ids(std::vector<std::string> v) { return f.ids = std::move(v), *this; }
  F& authors(std::vector<std::string> v) { return f.authors = std::move(v), *this; }
  F& kinds(std::vector<int64_t> v) { return f.kinds = std::move(v), *this; }
  F& tags(std::map<std::string, std::vector<std::string>> t) { return f.tags = std::move(t), *this; }
  F& since(int64_t v) { return f.since = v, *this; }
  F& until(int64_t v) { return f.until = v, *this; }
  operator nostr::Filter() const { return f; }  // NOLINT: implicit by design
};

// Every event of the stream, in order.
inline std::vector<nostr::Event> drain(EventStream& stream) {
  std::vector<nostr::Event> out;
  for (nostr::Event e; stream.next(e);) out.push_back(std::move(e));
  return out;
}

inline std::vector<std::string> ids(const std::vector<nostr::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// A store in a fresh temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Path = dir_.path() + "/db";
    ASSERT_OK(db_.Init());
  }

  std::vector<nostr::Event> query(const nostr::Filter& f) {
    auto stream = db_.QueryEvents(util::Context::background(), f);
    EXPECT_TRUE(stream.ok()) << stream.status().message();
    if (!stream.ok()) return {};
    return drain(**stream);
  }

  void save(const nostr::Event& e) { ASSERT_OK(db_.SaveEvent(util::Context::background(), e)); }

  TempDir dir_;
  LMDBBackend db_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;  // key, value

// Every entry of the named database (all values of duplicate keys), read through a fresh
// environment: close the store first.
inline Entries dumpDatabase(const std::string& path, MDB_dbi lmdb::Layout::*db) {
  auto env = lmdb::Environment::open(path, LMDBBackend().MapSize);
  EXPECT_TRUE(env.ok()) << env.status().message();
  Entries out;
  if (!env.ok()) return out;
  Status s = lmdb::withTxn((*env)->env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, (*env)->layout().*db, &cur)) return lmdb::lmdbError("open", rc);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      out.emplace_back(std::string(lmdb::fromVal(k)), std::string(lmdb::fromVal(v)));
    mdb_cursor_close(cur);
    return {};
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

// Applies fn in a write transaction on the database at path (the store must be closed).
inline Status writeRaw(const std::string& path,
                       const std::function<Status(MDB_txn*, const lmdb::Layout&)>& fn) {
  auto env = lmdb::Environment::open(path, LMDBBackend().MapSize);
  if (!env.ok()) return env.status();
  return lmdb::withTxn((*env)->env(), 0, [&](MDB_txn* txn) { return fn(txn, (*env)->layout()); });
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out += static_cast<char>(x);
  return out;
}

}  // namespace tiervale::notehold::testing
