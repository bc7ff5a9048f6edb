// The kinds whose meaning belongs to the relay, whatever EXTRA_KINDS admits: the one list
// to extend when a feature gives the relay a kind of its own.
//
//   RelayOnly: events the relay signs with its own key (membership, and whatever a later
//     feature publishes in its name); an EVENT of that kind from any other key is refused
//     with "restricted: kind <k> is published by the relay itself".
//   NeverKept: authentication events (NIP-42's AUTH, NIP-98 and the web login), which
//     prove who sends them: an EVENT of that kind is refused with "invalid: kind <k> is
//     for authentication and is never stored nor sent", so it reaches no store and no
//     subscriber, and cannot be replayed by whoever reads it.
// Ephemeral kinds (20000-29999) are never stored on any path either: the framework sends
// them to live subscriptions only, and the importer refuses them.
//
// Thread-safety: constant data and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/relay_config.h"

namespace tiervale::app {

enum class Reservation { RelayOnly, NeverKept };

struct ReservedKind {
  int64_t kind;
  Reservation reservation;
};

// 8000, 8001, 13534 (membership), 28935 (an invite code), 22242, 27235 (authentication).
extern const std::vector<ReservedKind> reservedKinds;

// The rule that applies the list to every EVENT, placed before the kind rule. relaySelf:
// the relay's own public key (lower-case hex).
relay::EventRule rejectReservedKinds(std::string relaySelf);

}  // namespace tiervale::app
