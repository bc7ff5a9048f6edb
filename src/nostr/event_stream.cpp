#include "nostr/event_stream.h"

#include "nostr/negentropy.h"

namespace tiervale::nostr {

bool EventStream::nextItem(negentropy::Item& out) {
  Event event;
  if (!next(event)) return false;
  out = negentropy::itemOf(event);
  return true;
}

bool EventStream::nextItemOfKind(negentropy::Item& out, int64_t& kind) {
  Event event;
  if (!next(event)) return false;
  out = negentropy::itemOf(event);
  kind = event.kind;
  return true;
}

}  // namespace tiervale::nostr
