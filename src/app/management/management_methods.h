// The management API's methods, with the caller's rights from the invite tree: a member
// may do through them exactly what it may do on the pages, and nothing more; the root may
// do everything. Each change goes through the same function as the page action it
// mirrors (app/membership/membership_actions.h, app/moderation/), so it is checked and
// logged the same way, the log line naming the door "nip86".
//
// Thread-safety: as the membership and the store; calls may run concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/management/rpc_envelope.h"
#include "app/membership/membership_actions.h"
#include "app/membership/whitelist.h"
#include "app/moderation/authority.h"
#include "app/settings.h"
#include "notehold/lmdb_backend.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::app {

// What the methods reach. All outlive the routes.
struct ManagementDeps {
  const Settings& settings;
  Whitelist& whitelist;
  notehold::LMDBBackend& db;  // its figures and its ban list
  MembershipActions& actions;
  Moderator moderator;
};

// The methods served, in the order supportedmethods lists them.
std::vector<std::string_view> supportedMethods();

// Runs call for caller (a lower-case hex key NIP-98 has proven), its lookups ending with
// ctx: the result's JSON text, or the error text: "unsupported method", "not allowed:
// <why>", "invalid params: <what>", or the action's own text ("pubkey already in
// whitelist: ...", "no such ban", a failed write).
util::Result<std::string> callMethod(const ManagementDeps& deps, const std::string& caller,
                                     const util::Context& ctx, const RpcCall& call);

}  // namespace tiervale::app
