#include "relay/websocket/filter_narrowing.h"

#include "relay/websocket/ws_session.h"

namespace tiervale::relay {

NarrowedFilters narrowFilters(const RelayConfig& config, const util::Context& ctx, const std::string& key,
                              const std::vector<nostr::Filter>& sent) {
  NarrowedFilters out;
  auto refuse = [&](RuleResult& r, bool byReader) {
    out.queries.clear();
    out.refusal = std::move(r.message);
    out.byReaderRule = byReader;
    return out;
  };
  for (const nostr::Filter& filter : sent) {
    nostr::Filter copy = filter;
    for (const ReaderFilterRule& rule : config.narrowFilterForReader)
      if (RuleResult r = rule(ctx, copy, key); r.reject) return refuse(r, true);
    for (const FilterOverwrite& overwrite : config.overwriteFilter) overwrite(ctx, copy);
    if (copy.limit < 0) continue;
    for (const FilterRule& rule : config.rejectFilter)
      if (RuleResult r = rule(ctx, copy); r.reject) return refuse(r, false);
    out.queries.push_back(std::move(copy));
  }
  return out;
}

NarrowedFilters narrowFilters(const WsSession& conn, const util::Context& ctx,
                              const std::vector<nostr::Filter>& sent) {
  const RelayConfig& config = conn.hub().config;
  return narrowFilters(config, ctx, config.narrowFilterForReader.empty() ? std::string() : conn.authenticated(),
                       sent);
}

bool asksForAuth(const std::string& refusal) { return refusal.starts_with("auth-required:"); }

}  // namespace tiervale::relay
