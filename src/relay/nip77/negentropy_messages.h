// What the relay does with NEG-OPEN, NEG-MSG and NEG-CLOSE (NIP-77): the responding side
// of negentropy reconciliation over the stored events that match one filter.
//
// NEG-OPEN is refused, as a REQ is, to a connection that may not read (read_gate.h:
// NEG-ERR with the reader rule's text, "auth-required: ..." after an AUTH message), then
// narrows its filter as a REQ's is narrowed (filter_narrowing.h), builds the
// session's item list once through the uncapped query hooks, in a REQ slot of the
// connection (so on a worker, never an I/O thread), and answers the initial message.
// Each NEG-MSG is answered from that list. Answers stay within the client-message limit
// once written as hex. Every failure ends the session with NEG-ERR: "invalid: ..." for a
// message that does not read, "blocked: ..." for a refused filter, too many sessions or
// too many events, "closed: ..." for an unknown or idle session, "error: ..." for a store
// failure. NEG-CLOSE ends the session without an answer.
//
// Thread-safety: called on worker threads, any number at once.
#pragma once

#include <memory>

#include "nostr/json_read.h"
#include "relay/work_tracker.h"

namespace tiervale::relay {

class WsSession;

// token stays alive until the session's item list is built and answered.
void handleNegOpen(const std::shared_ptr<WsSession>& conn, nostr::ClientMessage msg,
                   const WorkTracker::Token& token);
void handleNegMsg(const std::shared_ptr<WsSession>& conn, const nostr::ClientMessage& msg);
void handleNegClose(const std::shared_ptr<WsSession>& conn, const nostr::ClientMessage& msg);

}  // namespace tiervale::relay
