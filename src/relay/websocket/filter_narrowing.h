// The narrowing every stored-event read of a client passes, REQ and NEG-OPEN alike, so
// that a reconciliation never reveals more than a REQ would: for each filter the
// application's reader filter rules in order (they see the reader's key; the first
// refusal ends it), then its filter overwrites in order (a filter any of them drops is
// left out), then its filter rules, the first refusal ending it. The gate on the
// connection itself (who may read at all) is read_gate.h, which both reads ask first.
//
// Thread-safety: as the installed overwrites and rules (any thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nostr/filter.h"
#include "relay/relay_config.h"
#include "util/context.h"

namespace tiervale::relay {

class WsSession;

struct NarrowedFilters {
  std::vector<nostr::Filter> queries;  // the filters left to query, narrowed
  std::optional<std::string> refusal;  // the refusing rule's text; queries then empty
  // The refusal is a reader filter rule's: its text is the reply as it stands, where a
  // filter rule's is told in a NOTICE and closed as "blocked".
  bool byReaderRule = false;
};

// For the reader authenticated as key ("" before AUTH).
NarrowedFilters narrowFilters(const RelayConfig& config, const util::Context& ctx, const std::string& key,
                              const std::vector<nostr::Filter>& sent);
// For conn's reader, as it has authenticated now.
NarrowedFilters narrowFilters(const WsSession& conn, const util::Context& ctx,
                              const std::vector<nostr::Filter>& sent);

// Whether a refusal text asks the client to authenticate (the AUTH challenge goes out
// with the refusal then).
bool asksForAuth(const std::string& refusal);

}  // namespace tiervale::relay
