#include "app/policy/reserved_kinds.h"

#include <fmt/format.h>

#include <utility>

namespace tiervale::app {

const std::vector<ReservedKind> reservedKinds = {
    {8000, Reservation::RelayOnly},  {8001, Reservation::RelayOnly},  {13534, Reservation::RelayOnly},
    {28935, Reservation::RelayOnly}, {22242, Reservation::NeverKept}, {27235, Reservation::NeverKept},
};

relay::EventRule rejectReservedKinds(std::string relaySelf) {
  return [self = std::move(relaySelf)](const util::Context&, const nostr::Event& event) -> relay::RuleResult {
    for (const ReservedKind& r : reservedKinds) {
      if (r.kind != event.kind) continue;
      if (r.reservation == Reservation::NeverKept)
        return {true, fmt::format("invalid: kind {} is for authentication and is never stored nor sent", r.kind)};
      if (event.pubkey != self)
        return {true, fmt::format("restricted: kind {} is published by the relay itself", r.kind)};
    }
    return {};
  };
}

}  // namespace tiervale::app
