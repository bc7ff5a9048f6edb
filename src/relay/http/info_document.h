// The NIP-11 relay information document and the CORS handling of its answer.
#pragma once

#include <string>

#include "relay/http/http.h"
#include "relay/relay_config.h"

namespace tiervale::relay {

// The document's JSON text in wire form, members in their fixed order, with a final
// line feed. The limitation object lists the bounds that are set (max_message_length,
// max_subscriptions, max_filters, max_subid_length, max_limit, and default_limit equal to
// max_limit), then the three flags.
std::string infoDocumentJson(const InfoDocument& info);

// The answer to a request for the document (any path, any method): a CORS preflight
// (OPTIONS with Access-Control-Request-Method) gets 200 with the CORS headers and no
// body; anything else the document as "application/nostr+json". Every answer carries
// Vary: Origin; without an Origin header no other CORS header is added.
HttpResponse infoDocumentReply(const HttpRequest& request, const std::string& documentJson);

}  // namespace tiervale::relay
