// What one REQ (or NEG-OPEN) may ask for, and what its filters weigh while a subscription
// holds them. The bounds keep the work and the memory of one request small whatever its
// shape; a well-behaved client stays far inside them.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nostr/filter.h"

namespace tiervale::relay {

inline constexpr size_t kMaxFiltersPerReq = 20;         // NIP-11 max_filters
inline constexpr size_t kMaxSubscriptionIdLength = 64;  // NIP-11 max_subid_length
inline constexpr size_t kMaxIdsPerFilter = 1000;
inline constexpr size_t kMaxAuthorsPerFilter = 2000;
inline constexpr size_t kMaxTagValuesPerFilter = 1000;  // over all of a filter's #x lists
// The filters one connection's open subscriptions may hold together, as filterBytes
// counts them.
inline constexpr size_t kMaxSubscriptionBytes = 512u << 10;

// The CLOSED (or NEG-ERR) text for the first bound subId and filters pass, or none.
// "invalid: subscription id is longer than 64 characters", "blocked: too many filters
// (the most is 20)", "blocked: too many ids in one filter (the most is 1000)", and
// likewise for authors and tag values.
std::optional<std::string> requestBoundRefusal(const std::string& subId,
                                               const std::vector<nostr::Filter>& filters);

// What the filters hold in memory, roughly: each text with a string's own overhead, each
// kind, each filter's fixed part.
size_t filterBytes(const std::vector<nostr::Filter>& filters);

// The CLOSED text when the subscriptions of a connection would hold more than
// kMaxSubscriptionBytes.
std::string subscriptionBytesRefusal();

}  // namespace tiervale::relay
