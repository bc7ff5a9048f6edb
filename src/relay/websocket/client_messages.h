// What the relay does with one client message: recognition, then EVENT (id and
// signature checks, deletion requests or admission, save, broadcast, OK), REQ (filter
// overwrites and rules, stored events, EOSE, the live subscription), CLOSE, COUNT,
// AUTH and the NEG-* messages (negentropy_messages.h). Runs on a worker thread; replies
// go through the connection's queue.
#pragma once

#include <memory>
#include <string_view>

#include "nostr/json_read.h"
#include "relay/work_tracker.h"

namespace tiervale::relay {

class WsSession;

// Before a message is decoded (on the connection's strand, from its first bytes only): a
// REQ or NEG-OPEN whose subscription id can be read takes its REQ token here, so a flood
// of large REQs past the rate is refused without being decoded. Refused: answered here.
enum class EarlyRate { Refused, Taken, NotTaken };
EarlyRate takeRateEarly(const std::shared_ptr<WsSession>& conn, const nostr::ClientMessagePeek& peek);

// token stays alive (copied into completions) until the message's work is over; rate says
// whether takeRateEarly took the message's token already; order is the message's among
// the connection's, as read (WsSession::closedAfter).
void handleClientMessage(const std::shared_ptr<WsSession>& conn, std::string_view text,
                         const WorkTracker::Token& token, EarlyRate rate, uint64_t order);

}  // namespace tiervale::relay
