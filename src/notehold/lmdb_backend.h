// LMDBBackend: the LMDB-backed Store. See docs/storage.md for the stored format.
//
// Thread-safety: after Init, every operation may be called from any number of threads.
// Saves and deletes are handed to one writer thread that commits the requests waiting at
// that moment in one write transaction (one nested transaction per request) and then
// completes each request. Queries run in the caller's thread over a read-only snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "notehold/store.h"

namespace tiervale::notehold {

class LMDBBackend final : public Store {
 public:
  LMDBBackend();
  ~LMDBBackend() override;

  std::string Path;
  int MaxLimit = 500;

  Status Init() override;
  // Stops the writer (pending requests are completed first) and closes the environment.
  // A second call does nothing.
  void Close() override;
  Status SaveEvent(const Context& ctx, const nostr::Event& event) override;
  Status DeleteEvent(const Context& ctx, const nostr::Event& event) override;
  void SaveEventAsync(const nostr::Event& event, WriteCallback done) override;
  void DeleteEventAsync(const nostr::Event& event, WriteCallback done) override;
  Result<std::unique_ptr<EventStream>> QueryEvents(const Context& ctx,
                                                   const nostr::Filter& filter) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiervale::notehold
