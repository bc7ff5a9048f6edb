// A read replica's member list, taken from its primary: the primary's relay key from its
// information document ("self"), then its member list (kind 13534), which must be signed
// by that key (once the replica has checked the key against its pin, primary_pin.h). Only
// a list that passes is handed on; anything else is an error and the caller keeps the
// list it had.
//
// Errors: fetchPrimarySelf: the document's fetch ("information document: ..."), "the
// primary's information document names no relay key (self)". fetchPrimaryMembers:
// "member list signed by <key>, not by the primary's key <self>", "the primary sent no
// member list", "the primary's member list could not be read: <why>" (a CLOSED, a
// message over the read bound, a failed connection), "stopped".
//
// Thread-safety: runs on the caller's thread; the pool and tls are shared read-only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "client/pool.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::app {

struct PrimaryMembers {
  std::vector<std::string> members;  // the list's "member" keys, as given
  int64_t listedAt = 0;              // the list's created_at
};

util::Result<std::string> fetchPrimarySelf(boost::asio::ssl::context* tls, const util::Context& ctx,
                                           const std::string& url);

util::Result<PrimaryMembers> fetchPrimaryMembers(client::Pool& pool, const util::Context& ctx,
                                                 const std::string& url, const std::string& self);

}  // namespace tiervale::app
