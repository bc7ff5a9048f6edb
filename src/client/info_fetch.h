// Fetching a relay's information document (NIP-11): an HTTP GET of the relay's URL with
// "Accept: application/nostr+json", over TLS for wss with the same checks as the relay
// connections (client/tls.h). Used by a read replica to learn its primary's key.
//
// Errors: "not a ws or wss URL: ...", the resolver's, socket's or TLS's message, "the
// relay answered HTTP <status>", "the information document is not a JSON object", and
// "timed out" after timeout, "stopped" once ctx has ended. Bodies past 1 MiB are refused
// by the parser.
//
// Thread-safety: runs on the caller's thread with an I/O context of its own; tls is only
// read.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <string>

#include "util/context.h"
#include "util/status.h"

namespace tiervale::client {

// The document's body, checked to be a JSON object.
util::Result<std::string> fetchInfoDocument(const util::Context& ctx, const std::string& url,
                                            boost::asio::ssl::context* tls, std::chrono::seconds timeout);

// The "self" field of a document (64 hex digits, lower-cased), or "" when absent or
// not a key.
std::string infoSelf(const std::string& document);

}  // namespace tiervale::client
