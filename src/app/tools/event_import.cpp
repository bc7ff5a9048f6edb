#include "app/tools/event_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "nostr/crypto.h"
#include "nostr/expiration.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "nostr/kinds.h"
#include "util/cores.h"

namespace tiervale::app {

namespace {

// Writes handed to the store and not yet durable, at most: three of the store's batches
// (one being applied, one waiting for its sync, one queueing), and no
// fewer than this. The feeder waits beyond.
constexpr uint64_t kMinWritesInFlight = 16384;
// Event bytes in those writes at most, so that large events keep memory bounded too.
constexpr size_t kMaxBytesInFlight = 256u << 20;
// Text bytes a chunk holds at most, so a file of long lines stays within memory too.
constexpr size_t kMaxChunkBytes = 32u << 20;
// Chunks verified ahead of the one being stored.
constexpr size_t kChunksAhead = 3;
// Items one verification task takes.
constexpr size_t kItemsPerTask = 64;

std::string excerptOf(std::string_view text) {
  if (text.size() <= BulkImporter::kExcerptBytes) return std::string(text);
  return std::string(text.substr(0, BulkImporter::kExcerptBytes)) + "...";
}

// About what a write of the event holds in memory: its record and index keys.
size_t weightOf(const nostr::Event& e) {
  size_t n = 256 + e.content.size();
  for (const nostr::Tag& tag : e.tags)
    for (const std::string& value : tag) n += value.size() + 8;
  return n;
}

}  // namespace

struct BulkImporter::Item {
  uint64_t position = 0;
  std::string text;       // the line, until it is decoded
  nostr::Event event;
  bool decoded = false;   // event holds the decoded text (or was given decoded)
  const char* refusal = nullptr;
  std::string detail;
};

struct BulkImporter::Chunk {
  std::vector<Item> items;
};

struct BulkImporter::Pool {
  explicit Pool(unsigned n) : threads(n) {}
  boost::asio::thread_pool threads;
};

uint64_t ImportTally::refusedTotal() const {
  uint64_t n = 0;
  for (const auto& [reason, count] : refused) n += count;
  return n;
}

std::string describeTally(const ImportTally& t) {
  std::string out = fmt::format("read {}, stored {}, duplicate {}, replaced {}, deleted {}, refused {}",
                                t.read, t.stored, t.duplicate, t.replaced, t.deleted, t.refusedTotal());
  if (!t.refused.empty()) {
    out += " (";
    bool first = true;
    for (const auto& [reason, count] : t.refused) {
      out += fmt::format("{}{}: {}", first ? "" : ", ", reason, count);
      first = false;
    }
    out += ")";
  }
  return out + fmt::format(", banned {}", t.banned);
}

namespace {

// The checks of one item, in the relay's order; sets refusal and detail on failure.
void verify(BulkImporter::Item& item) {
  if (!item.decoded) {
    if (item.text.size() > kMaxImportLineBytes) {
      item.refusal = kLineTooLong;
      item.detail = fmt::format("over {} bytes", kMaxImportLineBytes);
      return;
    }
    util::Result<nostr::Event> parsed = nostr::parseEvent(item.text);
    if (!parsed.ok()) {
      const std::string& m = parsed.status().message();
      item.refusal = m.starts_with("invalid JSON") ? kNotJson : kNotAnEvent;
      item.detail = m;
      return;
    }
    item.event = std::move(parsed).value();
    item.decoded = true;
  }
  const nostr::Event& e = item.event;
  if (nostr::computeId(e) != e.id) {
    item.refusal = kWrongId;
    item.detail = "id is computed incorrectly";
    return;
  }
  switch (nostr::verifyCanonicalSignature(e)) {
    case nostr::SigCheck::Ok:
      break;
    case nostr::SigCheck::Malformed:
      item.refusal = kBadSignature;
      item.detail = "failed to verify signature";
      return;
    case nostr::SigCheck::Invalid:
      item.refusal = kBadSignature;
      item.detail = "signature is invalid";
      return;
  }
  // Publishing refuses them too; a sync from a relay that still serves them would
  // otherwise fetch them again at every round, for the sweep to delete.
  if (nostr::expiredNow(e)) {
    item.refusal = kExpired;
    item.detail = "this event has expired";
    return;
  }
  if (nostr::isEphemeralKind(e.kind)) {
    item.refusal = kEphemeral;
    item.detail = "ephemeral events are not stored";
    return;
  }
  if (util::Status s = notehold::LMDBBackend::CheckStorable(e); !s.ok()) {
    item.refusal = kStoreRefused;
    item.detail = s.message();
    return;
  }
  item.text = std::string();  // only a refused item's text is shown
}

}  // namespace

BulkImporter::BulkImporter(notehold::LMDBBackend& store, Options options)
    : store_(store),
      options_(options),
      maxWritesInFlight_(std::max<uint64_t>(kMinWritesInFlight, 3 * uint64_t{store.MaxWriteBatch})),
      pool_(std::make_unique<Pool>(options.threads ? options.threads : util::usableCores())),
      current_(std::make_unique<Chunk>()),
      removedBefore_(store.writerStats()) {}

BulkImporter::~BulkImporter() {
  (void)finish();
  pool_->threads.join();
}

void BulkImporter::addLine(uint64_t position, std::string text) {
  Item item;
  item.position = position;
  item.text = std::move(text);
  add(std::move(item));
}

void BulkImporter::addEvent(uint64_t position, nostr::Event event) {
  Item item;
  item.position = position;
  item.event = std::move(event);
  item.decoded = true;
  add(std::move(item));
}

void BulkImporter::add(Item item) {
  {
    std::lock_guard lock(mu_);
    tally_.read++;
  }
  currentBytes_ += item.text.size() + item.event.content.size();
  current_->items.push_back(std::move(item));
  if (current_->items.size() >= options_.chunkEvents || currentBytes_ >= kMaxChunkBytes) dispatchCurrent();
  while (verifying_.size() > kChunksAhead) storeOldest();
}

// Hands the current chunk to the pool, split into tasks; its future is ready once every
// item is verified.
void BulkImporter::dispatchCurrent() {
  if (current_->items.empty()) return;
  std::unique_ptr<Chunk> chunk = std::move(current_);
  current_ = std::make_unique<Chunk>();
  currentBytes_ = 0;
  size_t tasks = (chunk->items.size() + kItemsPerTask - 1) / kItemsPerTask;
  auto left = std::make_shared<std::atomic<size_t>>(tasks);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ready = done->get_future();
  Chunk* c = chunk.get();
  for (size_t t = 0; t < tasks; t++) {
    boost::asio::post(pool_->threads, [c, t, left, done] {
      size_t end = std::min(c->items.size(), (t + 1) * kItemsPerTask);
      for (size_t i = t * kItemsPerTask; i < end; i++) verify(c->items[i]);
      if (left->fetch_sub(1) == 1) done->set_value();
    });
  }
  verifying_.emplace_back(std::move(chunk), std::move(ready));
}

void BulkImporter::storeOldest() {
  auto [chunk, ready] = std::move(verifying_.front());
  verifying_.pop_front();
  ready.wait();
  for (Item& item : chunk->items) {
    if (item.refusal) {
      refuse(item);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (!fatal_.ok()) continue;  // stopped: the rest is read, not stored
    }
    submitSave(item.event);
  }
}

void BulkImporter::refuse(const Item& item) {
  std::lock_guard lock(mu_);
  tally_.refused[item.refusal]++;
  if (tally_.firstBad.size() < options_.keepBad)
    tally_.firstBad.push_back({item.position, item.refusal, item.detail,
                               excerptOf(item.text.empty() ? nostr::eventToJson(item.event) : item.text)});
}

void BulkImporter::waitForRoom(size_t bytes) {
  std::unique_lock lock(mu_);
  // One write always goes, however large, so that nothing waits for itself.
  progress_.wait(lock, [&] {
    return submitted_ == completed_ ||
           (submitted_ - completed_ < maxWritesInFlight_ && bytesInFlight_ + bytes <= kMaxBytesInFlight);
  });
  submitted_++;
  bytesInFlight_ += bytes;
}

void BulkImporter::completeWrite(size_t bytes) {
  completed_++;
  bytesInFlight_ -= bytes;
  progress_.notify_all();
}

void BulkImporter::submitSave(const nostr::Event& event) {
  size_t bytes = weightOf(event);
  waitForRoom(bytes);
  store_.SaveEventAsync(event, [this, bytes](util::Status s) {
    std::lock_guard lock(mu_);
    if (s.ok()) {
      tally_.stored++;
    } else if (s.is(notehold::ErrDupEvent)) {
      tally_.duplicate++;
    } else if (s.is(notehold::ErrReplaced)) {
      tally_.replaced++;
    } else if (s.is(notehold::ErrDeleted)) {
      tally_.deleted++;
    } else if (s.is(notehold::ErrBannedEvent)) {
      tally_.banned++;
    } else if (fatal_.ok()) {
      fatal_ = util::Status::wrap("failed to save", s);
    }
    completeWrite(bytes);
  });
}

util::Status BulkImporter::finish() {
  if (!finished_) {
    finished_ = true;
    dispatchCurrent();
    while (!verifying_.empty()) storeOldest();
    std::unique_lock lock(mu_);
    progress_.wait(lock, [&] { return completed_ == submitted_; });
  }
  std::lock_guard lock(mu_);
  return fatal_;
}

ImportTally BulkImporter::tally() const {
  notehold::LMDBBackend::WriterStats now = store_.writerStats();
  std::lock_guard lock(mu_);
  ImportTally t = tally_;
  t.replaced += now.replaced - removedBefore_.replaced;
  t.deleted += now.deleted - removedBefore_.deleted;
  return t;
}

}  // namespace tiervale::app
