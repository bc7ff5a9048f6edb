// What the relay does with one client message: recognition, then EVENT (id and
// signature checks, deletion requests or admission, save, broadcast, OK), REQ (filter
// overwrites and rules, stored events, EOSE, the live subscription), CLOSE, COUNT,
// AUTH and the NEG-* messages (negentropy_messages.h). Runs on a worker thread; replies
// go through the connection's queue.
#pragma once

#include <memory>
#include <string_view>

#include "relay/work_tracker.h"

namespace tiervale::relay {

class WsSession;

// token stays alive (copied into completions) until the message's work is over.
void handleClientMessage(const std::shared_ptr<WsSession>& conn, std::string_view text,
                         const WorkTracker::Token& token);

}  // namespace tiervale::relay
