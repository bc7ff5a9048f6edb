// A pull-based stream of events, as a store query returns it.
// Thread-safety: one stream is used by one thread at a time.
#pragma once

#include "nostr/event.h"

namespace tiervale::nostr {

class EventStream {
 public:
  virtual ~EventStream() = default;
  // Fills out with the next event and returns true, or returns false at the end.
  virtual bool next(Event& out) = 0;
};

}  // namespace tiervale::nostr
