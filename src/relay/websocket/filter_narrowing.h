// The narrowing every stored-event read of a client passes, REQ and NEG-OPEN alike, so
// that a reconciliation never reveals more than a REQ would: the application's filter
// overwrites in order (a filter they drop is left out), then its filter rules, the first
// refusal ending it. The gate on the connection itself (who may read at all) is
// read_gate.h, which both reads ask first.
//
// Thread-safety: as the installed overwrites and rules (any thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nostr/filter.h"
#include "util/context.h"

namespace tiervale::relay {

class WsSession;

struct NarrowedFilters {
  std::vector<nostr::Filter> queries;  // the filters left to query, narrowed
  std::optional<std::string> refusal;  // the refusing rule's text; queries then empty
};

NarrowedFilters narrowFilters(const WsSession& conn, const util::Context& ctx,
                              const std::vector<nostr::Filter>& sent);

// Whether a refusal text asks the client to authenticate (the AUTH challenge goes out
// with the refusal then).
bool asksForAuth(const std::string& refusal);

}  // namespace tiervale::relay
