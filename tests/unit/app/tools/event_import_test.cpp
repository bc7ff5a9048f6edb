// The bulk importer: every refusal reason, one version per replaceable slot whatever the
// batching, and deletion requests applied in input order.
#include "app/tools/event_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>

#include "nostr/json_write.h"
#include "notehold/test_support.h"
#include "signed_event.h"

namespace tiervale::app {
namespace {

using notehold::testing::TempDir;
using tiervale::testing::signedEvent;

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Path = dir_.path() + "/db";
    ASSERT_OK(db_.Init());
  }
  // Every stored event, sorted by id.
  std::vector<std::string> storedIds(notehold::LMDBBackend& db) {
    nostr::Filter all;
    all.limit = 100000;
    auto stream = db.QueryEvents(util::Context::background(), all);
    EXPECT_TRUE(stream.ok());
    std::vector<std::string> out;
    for (nostr::Event e; (*stream)->next(e);) out.push_back(e.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  notehold::LMDBBackend db_;
  nostr::KeyPair key_ = nostr::generateKeyPair();
};

TEST_F(ImportTest, EachBadInputIsCountedUnderItsReason) {
  nostr::Event good = signedEvent(key_, 1, "good");
  nostr::Event wrongId = good;
  wrongId.content = "changed";
  nostr::Event badSig = signedEvent(key_, 1, "sig");
  badSig.sig[10] = badSig.sig[10] == 'a' ? 'b' : 'a';
  nostr::Event malformedSig = signedEvent(key_, 1, "short sig");
  malformedSig.sig.resize(10);
  nostr::Event upperSig = signedEvent(key_, 1, "upper");
  for (char& c : upperSig.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* reason;
    std::string line;
  };
  const Case cases[] = {
      {kNotJson, "{not json"},
      {kNotJson, std::string("{\"a\":\"\xff\"}")},
      {kNotAnEvent, "[]"},
      {kNotAnEvent, R"({"kind":1})"},
      {kLineTooLong, std::string(kMaxImportLineBytes + 1, ' ')},
      {kWrongId, nostr::eventToJson(wrongId)},
      {kBadSignature, nostr::eventToJson(badSig)},
      {kBadSignature, nostr::eventToJson(malformedSig)},
      {kBadSignature, nostr::eventToJson(upperSig)},  // a spelling the relay refuses too
      {kStoreRefused, nostr::eventToJson(signedEvent(key_, 1, std::string(65536, 'x')))},
      {kStoreRefused, nostr::eventToJson(signedEvent(key_, 65536))},
      {kStoreRefused, nostr::eventToJson(signedEvent(key_, 1, "", {}, -1))},
      {kExpired, nostr::eventToJson(signedEvent(key_, 1, "", {{"expiration", "1700000000"}}))},
      {kEphemeral, nostr::eventToJson(signedEvent(key_, 20000))},
  };
  ImportTally t;
  {
    BulkImporter importer(db_, {.threads = 3, .chunkEvents = 4, .keepBad = 100});
    importer.addLine(1, nostr::eventToJson(good));
    uint64_t line = 2;
    for (const Case& c : cases) importer.addLine(line++, c.line);
    importer.addEvent(line, good);  // a duplicate, given decoded
    ASSERT_OK(importer.finish());
    t = importer.tally();
  }
  EXPECT_EQ(t.read, std::size(cases) + 2);
  EXPECT_EQ(t.stored, 1u);
  EXPECT_EQ(t.duplicate, 1u);
  ASSERT_EQ(t.firstBad.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].line.substr(0, 80));
    EXPECT_EQ(t.firstBad[i].position, i + 2);
    EXPECT_EQ(t.firstBad[i].reason, cases[i].reason);
    EXPECT_LE(t.firstBad[i].excerpt.size(), BulkImporter::kExcerptBytes + 3);
  }
  EXPECT_EQ(t.refused[kStoreRefused], 3u);
  EXPECT_EQ(t.refusedTotal(), std::size(cases));
  EXPECT_EQ(storedIds(db_), std::vector<std::string>{good.id});
}

// Random versions of a few replaceable and addressable slots, with ties and repeats,
// imported in small chunks and several write batches: what is left is, per slot, the
// version with the highest created_at (the lowest id among equals), and every other
// event.
TEST_F(ImportTest, OneVersionPerSlotWhateverTheBatching) {
  std::mt19937 rng(7);
  std::vector<nostr::Event> pool;
  const nostr::KeyPair other = nostr::generateKeyPair();
  for (int i = 0; i < 120; i++) {
    const nostr::KeyPair& k = rng() % 2 ? key_ : other;
    int pick = static_cast<int>(rng() % 5);
    int64_t kind = std::array<int64_t, 5>{0, 10002, 30023, 30023, 1}[pick];
    nostr::Tags tags;
    if (kind == 30023) tags.push_back({"d", pick == 2 ? "x" : "y"});
    pool.push_back(signedEvent(k, kind, std::to_string(i), tags, 1000 + static_cast<int64_t>(rng() % 6)));
  }
  std::vector<nostr::Event> input;
  for (int i = 0; i < 300; i++) input.push_back(pool[rng() % pool.size()]);

  std::map<std::string, const nostr::Event*> newest;  // slot -> its winner
  std::set<std::string> want;
  for (const nostr::Event& e : input) {
    if (e.kind == 1) {
      want.insert(e.id);
      continue;
    }
    std::string slot = fmt::format("{}:{}:{}", e.pubkey, e.kind, e.tags.empty() ? "" : e.tags[0][1]);
    const nostr::Event*& best = newest[slot];
    if (!best || best->created_at < e.created_at || (best->created_at == e.created_at && best->id > e.id))
      best = &e;
  }
  for (const auto& [slot, e] : newest) want.insert(e->id);

  // Chunks of verification, and write batches of the store: one write per transaction,
  // a relay's, an import's.
  const std::pair<size_t, size_t> shapes[] = {{1, 1}, {7, 1024}, {4096, 1}, {4096, kBulkWriteBatch}};
  for (auto [chunk, batch] : shapes) {
    SCOPED_TRACE(fmt::format("chunk {}, batch {}", chunk, batch));
    TempDir dir;
    notehold::LMDBBackend imported;
    imported.Path = dir.path() + "/db";
    imported.MaxWriteBatch = batch;
    ASSERT_OK(imported.Init());
    BulkImporter importer(imported, {.threads = 4, .chunkEvents = chunk});
    uint64_t n = 0;
    for (const nostr::Event& e : input) importer.addEvent(++n, e);
    ASSERT_OK(importer.finish());
    EXPECT_EQ(storedIds(imported), std::vector<std::string>(want.begin(), want.end()));
    ImportTally t = importer.tally();
    // Every version that is not left, stored and removed or never stored, is counted once.
    EXPECT_EQ(t.replaced, input.size() - t.duplicate - want.size());
  }
}

// Deletion requests are stored and applied in input order, as publishing them would be.
TEST_F(ImportTest, DeletionRequestsApplyInInputOrder) {
  nostr::Event early = signedEvent(key_, 1, "deleted after it is stored");
  nostr::Event late = signedEvent(key_, 1, "arrives after its deletion");
  nostr::Event foreign = signedEvent(nostr::generateKeyPair(), 1, "someone else's");
  nostr::Event request = signedEvent(key_, 5, "", {{"e", early.id}, {"e", late.id}, {"e", foreign.id}});
  ImportTally t;
  {
    BulkImporter importer(db_, {.threads = 2, .chunkEvents = 2});
    uint64_t n = 0;
    for (const nostr::Event& e : {early, foreign, request, late, early}) importer.addEvent(++n, e);
    ASSERT_OK(importer.finish());
    t = importer.tally();
  }
  std::vector<std::string> want = {foreign.id, request.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(storedIds(db_), want);
  EXPECT_EQ(describeTally(t), "read 5, stored 3, duplicate 0, replaced 0, deleted 3, refused 0, banned 0");
}

TEST_F(ImportTest, AStoreErrorStopsTheImport) {
  notehold::LMDBBackend closed;  // never opened: every save fails
  BulkImporter importer(closed, {.threads = 2, .chunkEvents = 2});
  for (int i = 0; i < 5; i++) importer.addEvent(i + 1, signedEvent(key_, 1, std::to_string(i)));
  util::Status s = importer.finish();
  EXPECT_EQ(s.message(), "failed to save: store is not open");
  EXPECT_EQ(importer.tally().stored, 0u);
  EXPECT_EQ(importer.finish().message(), s.message());
}

}  // namespace
}  // namespace tiervale::app
