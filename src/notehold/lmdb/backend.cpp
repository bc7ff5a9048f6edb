#include <future>
#include <mutex>

#include "notehold/lmdb/figures.h"
#include "notehold/lmdb/bans.h"
#include "notehold/lmdb/blobs.h"
#include "notehold/lmdb/room_rows.h"
#include "notehold/lmdb/expiry_sweep.h"
#include "notehold/lmdb/lib.h"
#include "notehold/lmdb/migration.h"
#include "notehold/lmdb/query_plan.h"
#include "notehold/lmdb/query_stream.h"
#include "notehold/lmdb/writer.h"
#include "notehold/lmdb_backend.h"
#include "util/logger.h"
#include "util/unix_time.h"

namespace tiervale::notehold {

struct LMDBBackend::Impl {
  // Moves forward only: New to Open or Closed, Open to Closed. A store that was closed or failed
  // to open cannot be initialised again.
  enum class State { New, Open, Closed };

  std::mutex mu;
  State state = State::New;                 // guarded by mu
  std::shared_ptr<lmdb::Environment> env;   // guarded by mu; set while Open
  std::shared_ptr<lmdb::Writer> writer;     // guarded by mu; set while Open
  std::atomic<uint32_t> lastId{0};          // the last serial handed out
  std::unique_ptr<lmdb::ExpirySweeper> sweeper;  // set by Init when it sweeps; stopped by Close

  // Copies both pointers under one lock, so a caller gets them both set or both null. The copies
  // keep the objects alive after Close has emptied the members, and mu is not held while the
  // caller works.
  std::pair<std::shared_ptr<lmdb::Environment>, std::shared_ptr<lmdb::Writer>> open() {
    std::lock_guard lock(mu);
    return {env, writer};
  }

  // The stream of the filter's events, at most limit of them.
  Result<std::unique_ptr<EventStream>> query(const Context& ctx, const nostr::Filter& filter,
                                             int64_t limit);
};

LMDBBackend::LMDBBackend() : impl_(std::make_unique<Impl>()) {}

LMDBBackend::~LMDBBackend() { Close(); }

// Holds mu throughout, so a concurrent call sees the store either not open or fully set up. A
// failed attempt is final: the state is already Closed and a second Init is refused.
Status LMDBBackend::Init() {
  std::lock_guard lock(impl_->mu);
  if (impl_->state != Impl::State::New) return Status::error("store: Init called twice");
  impl_->state = Impl::State::Closed;  // unusable unless everything below succeeds
  if (MaxLimit <= 0) MaxLimit = 500;
  Result<std::shared_ptr<lmdb::Environment>> env = lmdb::Environment::open(Path, MapSize);
  if (!env.ok()) return env.status();
  Result<uint32_t> last = lmdb::readLastSerial(**env);
  if (!last.ok()) return last.status();
  impl_->lastId = *last;
  if (Status s = lmdb::runMigrations(**env); !s.ok()) return s;
  // What opening and migrating committed is on disk before anything is stored.
  if (int rc = mdb_env_sync((*env)->env(), 1)) return lmdb::lmdbError("mdb_env_sync", rc);
  // Must come before the next line, which moves the pointer out of env.
  impl_->writer = std::make_shared<lmdb::Writer>(*env, impl_->lastId, MaxWriteBatch, OnWriteBatch, GatherWait);
  impl_->env = std::move(env).value();
  impl_->state = Impl::State::Open;
  // Started last, since a sweep deletes through the writer. An interval of zero or less means no
  // background sweeping.
  if (ExpirySweepInterval.count() > 0) {
    impl_->sweeper = std::make_unique<lmdb::ExpirySweeper>(ExpirySweepInterval, [this] { sweepExpired(); });
    impl_->sweeper->start();
  }
  return {};
}

// Repeats until a round deletes less than a full batch. With a batch of 100 and 250 events due,
// the rounds delete 100, 100 and 50, and the third ends the loop. Failed deletes also make a round
// short, so events that cannot be deleted wait for the next interval instead of being retried in a
// tight loop.
void LMDBBackend::sweepExpired() {
  for (;;) {
    Result<size_t> deleted = DeleteExpired(util::unixNow(), kExpirySweepBatch);
    if (!deleted.ok())
      util::logDiagnostic("", "lmdb: deleting expired events failed: " + deleted.status().message());
    if (!deleted.ok() || *deleted < kExpirySweepBatch) return;
  }
}

// Can be called repeatedly, and the destructor does so: the sweeper's stop tolerates it and the
// moved-out writer is null the second time. Closing a store that was never initialised also rules
// out a later Init.
void LMDBBackend::Close() {
  // Before the writer goes: a sweep under way waits for its deletes.
  if (impl_->sweeper) impl_->sweeper->stop();
  std::shared_ptr<lmdb::Writer> writer;
  std::shared_ptr<lmdb::Environment> env;
  {
    std::lock_guard lock(impl_->mu);
    impl_->state = Impl::State::Closed;
    writer = std::move(impl_->writer);
    env = std::move(impl_->env);
  }
  // Called after mu is released, so a write callback that calls the store meanwhile can take the
  // mutex and gets "store is not open" instead of blocking on it.
  if (writer) writer->close();
}

void LMDBBackend::SaveEventAsync(const nostr::Event& event, WriteCallback done) {
  auto [env, writer] = impl_->open();
  // Here done runs on the caller's own thread, before this method returns.
  if (!writer) return done(Status::error("store is not open"));
  writer->submit(lmdb::prepareSave(env->layout(), event, std::move(done)));
}

// The returned handle stands for one announced write: dropping its last copy runs the deleter,
// which calls withdraw() and does not delete the writer. The deleter's captured pointer keeps the
// writer alive for as long as the handle exists, even past Close.
std::shared_ptr<void> LMDBBackend::AnnounceWrite() {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return nullptr;
  writer->announce();
  return {writer.get(), [writer](lmdb::Writer*) { writer->withdraw(); }};
}

void LMDBBackend::DeleteEventAsync(const nostr::Event& event, WriteCallback done) {
  auto [env, writer] = impl_->open();
  if (!writer) return done(Status::error("store is not open"));
  writer->submit(lmdb::prepareDelete(env->layout(), event, std::move(done)));
}

namespace {

// Turns an asynchronous write into a blocking one. The submitted callback must run exactly once:
// if it never ran, get() would block forever, and a second set_value would throw. Waiting on the
// writer's own thread would block the thread that has to finish the write, hence the check. A null
// writer is let through, as submit then reports the closed store itself.
Status waitFor(const std::shared_ptr<lmdb::Writer>& writer,
               const std::function<void(WriteCallback)>& submit) {
  if (writer && writer->onWriterThread())
    return Status::error("store: a write callback must not wait for another write");
  std::promise<Status> result;
  std::future<Status> f = result.get_future();
  submit([&result](Status s) { result.set_value(std::move(s)); });
  return f.get();
}

}  // namespace

Status LMDBBackend::SaveEvent(const Context&, const nostr::Event& event) {
  // The writer passed here serves only the thread check. SaveEventAsync fetches it again, so a
  // Close in between yields an error through done.
  return waitFor(impl_->open().second, [&](WriteCallback done) { SaveEventAsync(event, std::move(done)); });
}

Status LMDBBackend::DeleteEvent(const Context&, const nostr::Event& event) {
  return waitFor(impl_->open().second, [&](WriteCallback done) { DeleteEventAsync(event, std::move(done)); });
}

Status LMDBBackend::PutBan(const Ban& ban, uint64_t maxBans) {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return Status::error("store is not open");
  // maxBans travels with the request because the entries can be counted only inside a transaction.
  return waitFor(writer, [&](WriteCallback done) { writer->submit(lmdb::prepareBanPut(ban, maxBans, std::move(done))); });
}

Status LMDBBackend::RemoveBan(BanType type, const std::string& value) {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return Status::error("store is not open");
  return waitFor(writer, [&](WriteCallback done) { writer->submit(lmdb::prepareBanRemoval(type, value, std::move(done))); });
}

namespace {

// fn over a read transaction of env's, given back afterwards.
template <typename T, typename Fn>
Result<T> withRead(const std::shared_ptr<lmdb::Environment>& env, Fn fn) {
  // What fn returns must own its data: endRead gives the transaction back, and views into LMDB's
  // pages are not valid after that.
  if (!env) return Status::error("store is not open");
  MDB_txn* txn = nullptr;
  if (int rc = env->beginRead(&txn)) return lmdb::lmdbError("mdb_txn_begin", rc);
  Result<T> out = fn(txn, env->layout());
  env->endRead(txn);
  return out;
}

}  // namespace

Result<std::optional<Ban>> LMDBBackend::GetBan(BanType type, const std::string& value) {
  return withRead<std::optional<Ban>>(impl_->open().first, [&](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::readBan(txn, layout, type, value);
  });
}

Result<std::vector<Ban>> LMDBBackend::ListBans(BanType type) {
  return withRead<std::vector<Ban>>(impl_->open().first, [&](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::readBans(txn, layout, type);
  });
}

void LMDBBackend::SaveEventWithRoomsAsync(const nostr::Event& event, std::vector<RoomRow> rows, WriteCallback done) {
  auto [env, writer] = impl_->open();
  if (!writer) return done(Status::error("store is not open"));
  if (Status s = lmdb::checkRoomRows(rows); !s.ok()) return done(s);
  lmdb::WriteRequest r = lmdb::prepareSave(env->layout(), event, std::move(done));
  r.roomRows = std::move(rows);
  writer->submit(std::move(r));
}

Status LMDBBackend::SaveEventWithRooms(const nostr::Event& event, std::vector<RoomRow> rows) {
  return waitFor(impl_->open().second, [&](WriteCallback done) {
    SaveEventWithRoomsAsync(event, std::move(rows), std::move(done));
  });
}

Status LMDBBackend::ReplaceRooms(std::vector<RoomRow> rows) {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return Status::error("store is not open");
  return waitFor(writer, [&](WriteCallback done) {
    writer->submit(lmdb::prepareRoomsReplacement(std::move(rows), std::move(done)));
  });
}

Result<std::vector<RoomRow>> LMDBBackend::ListRooms() {
  return withRead<std::vector<RoomRow>>(impl_->open().first, [](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::readRoomRows(txn, layout);
  });
}

Result<uint64_t> LMDBBackend::BanCount() {
  return withRead<uint64_t>(impl_->open().first, [](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::countBans(txn, layout);
  });
}

Status LMDBBackend::AddBlobOwner(const BlobOwnership& blob, BlobBounds bounds) {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return Status::error("store is not open");
  return waitFor(writer, [&](WriteCallback done) { writer->submit(lmdb::prepareBlobOwnerAdd(blob, bounds, std::move(done))); });
}

Status LMDBBackend::RemoveBlobOwner(const std::string& sha256, const std::string& owner) {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return Status::error("store is not open");
  return waitFor(writer, [&](WriteCallback done) { writer->submit(lmdb::prepareBlobOwnerRemoval(sha256, owner, std::move(done))); });
}

Result<std::optional<BlobRecord>> LMDBBackend::GetBlob(const std::string& sha256) {
  return withRead<std::optional<BlobRecord>>(impl_->open().first, [&](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::readBlob(txn, layout, sha256);
  });
}

Result<std::vector<BlobOwnership>> LMDBBackend::ListBlobs(const std::string& owner, int64_t since, int64_t until) {
  return withRead<std::vector<BlobOwnership>>(impl_->open().first, [&](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::readOwnerBlobs(txn, layout, owner, since, until);
  });
}

Result<BlobTotals> LMDBBackend::GetBlobTotals() {
  return withRead<notehold::BlobTotals>(impl_->open().first, [](MDB_txn* txn, const lmdb::Layout& layout) {
    return lmdb::readBlobTotals(txn, layout);
  });
}

// Returns how many deletes succeeded, and an error only when none did. If one of three fails the
// result is 2, which drops the error but lets the caller see progress.
Result<size_t> LMDBBackend::DeleteExpired(int64_t now, size_t most) {
  auto [env, writer] = impl_->open();
  if (!env) return Status::error("store is not open");
  // Checked here because the deletes below bypass waitFor, yet this method blocks on their
  // futures.
  if (writer->onWriterThread())
    return Status::error("store: a write callback must not wait for another write");
  Result<std::vector<nostr::Event>> expired = lmdb::expiredEvents(*env, now, most);
  if (!expired.ok()) return expired.status();
  if (expired->empty()) return size_t{0};
  // Asked for all at once, so that they share a commit; the writer caps its batches.
  std::vector<std::future<Status>> results;
  results.reserve(expired->size());
  for (const nostr::Event& event : *expired) {
    // Shared with the callback, so the promise lives until the callback is released, whichever
    // side finishes first. If the store closes during the loop, the remaining callbacks run at
    // once with an error and their futures are still filled.
    auto result = std::make_shared<std::promise<Status>>();
    results.push_back(result->get_future());
    DeleteEventAsync(event, [result](Status s) { result->set_value(std::move(s)); });
  }
  size_t deleted = 0;
  Status firstError;
  for (auto& f : results) {
    Status s = f.get();
    if (s.ok()) deleted++;
    else if (firstError.ok()) firstError = std::move(s);
  }
  if (deleted == 0 && !firstError.ok()) return firstError;
  return deleted;
}

Result<std::unique_ptr<EventStream>> LMDBBackend::Impl::query(const Context& ctx,
                                                              const nostr::Filter& filter,
                                                              int64_t limit) {
  std::shared_ptr<lmdb::Environment> env = open().first;
  if (!env) return Status::error("store is not open");
  Result<lmdb::Plan> plan = lmdb::prepareQueries(env->layout(), filter);
  if (!plan.ok()) return plan.status();
  // The stream is given this reference to the environment. limit must not be negative, as the cast
  // would make it enormous; both callers pass a positive filter limit or MaxLimit, which Init
  // makes positive.
  return lmdb::openQueryStream(std::move(env), std::move(plan).value(), static_cast<size_t>(limit), ctx);
}

// MaxLimit is both default and ceiling here. With 500, a filter limit of 20 stays 20, while 0 or
// 9000 becomes 500.
Result<std::unique_ptr<EventStream>> LMDBBackend::QueryEvents(const Context& ctx,
                                                              const nostr::Filter& filter) {
  return impl_->query(ctx, filter,
                      filter.limit > 0 && filter.limit < MaxLimit ? filter.limit : MaxLimit);
}

// MaxLimit is only the default here: with 500, a limit of 0 becomes 500 but 9000 stays 9000.
Result<std::unique_ptr<EventStream>> LMDBBackend::QueryAllEvents(const Context& ctx,
                                                                 const nostr::Filter& filter) {
  return impl_->query(ctx, filter, filter.limit > 0 ? filter.limit : MaxLimit);
}

LMDBBackend::SpaceStats LMDBBackend::spaceStats() const {
  std::shared_ptr<lmdb::Environment> env = impl_->open().first;
  if (!env) return {};
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env->env(), &info) != 0 || mdb_env_stat(env->env(), &stat) != 0) return {};
  // Pages are numbered from 0, so a last page of 9 with 4096-byte pages gives 40960 bytes. This is
  // the high-water mark: pages freed for reuse still count.
  return {(static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize, info.me_mapsize};
}

Result<StoreFigures> LMDBBackend::Figures() const {
  std::shared_ptr<lmdb::Environment> env = impl_->open().first;
  if (!env) return Status::error("store is not open");
  return lmdb::readFigures(*env, Path);
}

LMDBBackend::WriterStats LMDBBackend::writerStats() const {
  std::shared_ptr<lmdb::Writer> writer = impl_->open().second;
  if (!writer) return {};
  return {writer->commits(), writer->requests(), writer->replaced(), writer->deleted()};
}

}  // namespace tiervale::notehold
