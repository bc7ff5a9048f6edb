// A pull-based stream of events, as a store query returns it.
// Thread-safety: one stream is used by one thread at a time.
#pragma once

#include "nostr/event.h"
#include "nostr/negentropy_codec.h"

namespace tiervale::nostr {

class EventStream {
 public:
  virtual ~EventStream() = default;
  // Fills out with the next event and returns true, or returns false at the end.
  virtual bool next(Event& out) = 0;
  // The next event's (created_at, id) only, as reconciliation needs it: the same events as
  // next, in the same order. A stream that can tell them without decoding whole events
  // overrides it.
  virtual bool nextItem(negentropy::Item& out);
  // As nextItem, with the event's kind, so that a reader can tell the few events it must
  // look at whole from the rest. By default the event is decoded.
  virtual bool nextItemOfKind(negentropy::Item& out, int64_t& kind);
};

}  // namespace tiervale::nostr
