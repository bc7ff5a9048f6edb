/*
 * Passes a copy of each sent filter through the configured overwrites, then the rules, and
 * collects those that remain.
 */
#include "relay/websocket/filter_narrowing.h"

#include "relay/websocket/ws_session.h"

namespace tiervale::relay {

NarrowedFilters narrowFilters(const WsSession& conn, const util::Context& ctx,
                              const std::vector<nostr::Filter>& sent) {
  const RelayConfig& config = conn.hub().config;
  NarrowedFilters out;
  for (const nostr::Filter& filter : sent) {
    nostr::Filter copy = filter;
    for (const FilterOverwrite& overwrite : config.overwriteFilter) overwrite(ctx, copy);
    // A negative limit after the overwrites marks the filter as dropped; no rule sees it.
    if (copy.limit < 0) continue;
    for (const FilterRule& rule : config.rejectFilter) {
      RuleResult r = rule(ctx, copy);
      if (!r.reject) continue;
      // One refusal voids the whole read: if the third filter is refused, the two already accepted
      // go too.
      out.queries.clear();
      out.refusal = std::move(r.message);
      return out;
    }
    out.queries.push_back(std::move(copy));
  }
  return out;
}

bool asksForAuth(const std::string& refusal) { return refusal.starts_with("auth-required:"); }

}  // namespace tiervale::relay
