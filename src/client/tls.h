// The TLS settings of outbound relay connections.
//
// Thread-safety: the returned context is shared read-only by every connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "util/status.h"

namespace tiervale::client {

// A client context that verifies peers against the system's CA store (the one Debian's
// ca-certificates installs), or only against the PEM file caFile when it is given
// (tests, private deployments), and speaks TLS 1.2 or later. Host-name verification and
// SNI are set per connection.
util::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(
    const std::string& caFile = "");

}  // namespace tiervale::client
