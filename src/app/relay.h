// The community's relay policy: event admission rules and query filter rules, and their
// installation on the relay framework in the order that is part of the behaviour.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/whitelist.h"
#include "notehold/store.h"
#include "relay/relay.h"

namespace tiervale::app {

// The 34 kinds the relay admits and serves, ascending.
extern const std::vector<uint16_t> supportedKinds;

relay::EventRule rejectLargeTags(size_t limit);
// Applies to every kind except those in `ignore` (or, with onlyKinds, only to `kinds`).
relay::EventRule rejectTooManyIndexableTags(size_t limit, std::vector<int64_t> ignoreKinds,
                                            std::vector<int64_t> onlyKinds);
relay::EventRule rejectUnsupportedKinds(const std::vector<uint16_t>& kinds);
relay::EventRule rejectEventsFromUsersNotInWhitelist(const Whitelist& whitelist);
relay::EventRule validateAndFilterReports(const Whitelist& whitelist, notehold::RelayWrapper store);

relay::FilterOverwrite keepOnlySupportedKinds(const std::vector<uint16_t>& kinds);
relay::FilterOverwrite removeAuthorsNotWhitelisted(const Whitelist& whitelist);
relay::RuleResult rejectSearchQueries(const util::Context& ctx, const nostr::Filter& filter);

// Appends the six event rules, the two overwrites and the search rule, in order.
void installPolicy(relay::RelayConfig& config, const Whitelist& whitelist,
                   notehold::RelayWrapper store);

}  // namespace tiervale::app
