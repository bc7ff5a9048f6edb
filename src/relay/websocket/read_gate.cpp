#include "relay/websocket/read_gate.h"

#include <algorithm>

#include "relay/websocket/ws_session.h"

namespace tiervale::relay {

std::optional<std::string> readRefusal(const WsSession& conn) {
  const std::vector<ReaderRule>& rules = conn.hub().config.rejectReader;
  if (rules.empty()) return std::nullopt;
  // Taken once, so every rule judges the same key even if the connection authenticates anew
  // meanwhile.
  const std::string key = conn.authenticated();
  for (const ReaderRule& rule : rules) {
    RuleResult r = rule(conn.context(), key);
    if (r.reject) return r.message.empty() ? "restricted: no reason" : prefixed("restricted", r.message);
  }
  return std::nullopt;
}

bool audienceRestricts(const RelayConfig& config, const nostr::Event& event) {
  return std::any_of(config.eventAudience.begin(), config.eventAudience.end(),
                     [&](const EventAudience& rule) { return rule.restricts(event); });
}

bool audienceAdmits(const RelayConfig& config, const nostr::Event& event, const std::string& key) {
  return std::all_of(config.eventAudience.begin(), config.eventAudience.end(), [&](const EventAudience& rule) {
    return !rule.restricts(event) || rule.mayRead(event, key);
  });
}

}  // namespace tiervale::relay
