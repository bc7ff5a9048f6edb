// The storage engine's public face: the Store interface, the event stream a query
// returns, the duplicate error, the relay-like adapter and the address-value parser.
// Nothing outside notehold/ includes anything from notehold/lmdb/ or notehold/binary/
// except through lmdb_backend.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/event_stream.h"
#include "nostr/filter.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::notehold {

using util::Context;
using util::Result;
using util::Status;

// "duplicate: event already exists"; recognise it with status.is(ErrDupEvent).
extern const Status ErrDupEvent;
// "replaced: have newer event": a version of a replaceable or addressable slot that is
// older than the one stored (LMDBBackend::SaveEvent). Recognise it with is().
extern const Status ErrReplaced;
// "deleted: user requested deletion": an event that a stored deletion request of its
// author names. Recognise it with is().
extern const Status ErrDeleted;

// Stored events of one query, newest first, up to the query's limit. next() does the
// work of the merge in the caller's thread; destroying the stream releases its read
// transaction and cursors, so a reader may stop early.
using nostr::EventStream;

// Completion of an asynchronous write: called once, on the store's writer thread, after
// the write is durable (or has failed); at once, on the calling thread, when the store is
// not open. Must be cheap and must not wait for another write of the same store.
using WriteCallback = std::function<void(Status)>;

// The storage engine's interface (LMDBBackend implements it). Contexts of the write
// operations are not used: a write, once accepted, is carried out.
class Store {
 public:
  virtual ~Store() = default;
  virtual void Close() = 0;
  virtual Status DeleteEvent(const Context& ctx, const nostr::Event& event) = 0;
  virtual Status Init() = 0;
  virtual Result<std::unique_ptr<EventStream>> QueryEvents(const Context& ctx,
                                                           const nostr::Filter& filter) = 0;
  virtual Status SaveEvent(const Context& ctx, const nostr::Event& event) = 0;

  // Non-blocking forms for the relay's hot path; the default implementations call the
  // blocking ones.
  virtual void SaveEventAsync(const nostr::Event& event, WriteCallback done);
  virtual void DeleteEventAsync(const nostr::Event& event, WriteCallback done);
};

// Gives any Store the two operations of a remote relay that the rest of the system needs.
// Thread-safety: as the wrapped store's.
struct RelayWrapper {
  Store* store;

  // Every event of the query, newest first (at most the store's limit); errors wrapped as
  // "failed to query: %w".
  Result<std::vector<nostr::Event>> QuerySync(const Context& ctx, const nostr::Filter& filter);
  // Stores the event as a relay does: ephemeral kinds (20000-29999) store nothing; every
  // other event is saved, and the store keeps one version per replaceable slot and
  // applies deletion requests (LMDBBackend::SaveEvent). ErrDupEvent counts as success;
  // any other error is wrapped as "failed to save: %w" (ErrReplaced for a version older
  // than the stored one, ErrDeleted for an event its author asked to delete).
  Status Publish(const Context& ctx, const nostr::Event& event);
};

// Address value "kind:pubkey:identifier". For a value that is not an address, kind 0,
// pubkey empty and identifier empty: callers test pubkey.size() == 32.
struct AddrTagElements {
  uint16_t kind = 0;
  std::string pubkey;  // 32 raw bytes, or empty
  std::string identifier;
};
AddrTagElements GetAddrTagElements(std::string_view value);

}  // namespace tiervale::notehold
