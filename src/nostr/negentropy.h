// Negentropy reconciliation (NIP-77, protocol version 1): one step of either side over a
// sorted set of items, each taking the other side's message and giving the next one.
//
// The initiator (a sync client) starts, the responder (a relay) only answers; the
// initiator is done when its next message would hold nothing but Skips. Mismatched
// ranges holding fewer than 2 x kBuckets items are answered with their ids, larger ones
// split into kBuckets fingerprinted buckets of nearly equal size.
//
// Frame limit: a message is kept within frameLimit bytes (0: no limit; the smallest
// useful limit is kMinFrameLimit) by stopping before the cap and carrying the ranges not
// yet answered over to a later round: Skips stay Skips, each run of the others becomes
// one Fingerprint, so that a range settled in an earlier round is not taken up again and
// the initiator reports every id once. (A message too fragmented for that to fit is
// carried over as one Fingerprint to infinity; an id may then be reported twice.)
//
// Thread-safety: pure functions over the caller's data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/negentropy_codec.h"
#include "util/status.h"

namespace tiervale::nostr::negentropy {

inline constexpr size_t kBuckets = 16;
inline constexpr size_t kMinFrameLimit = 4096;

// The item of an event: its created_at and the bytes of its id (an id that is not 64 hex
// digits reads as far as it goes, the rest zero).
Item itemOf(const Event& event);

// Sorts items into the order reconciliation needs and drops repeated ones.
void sortItems(std::vector<Item>& items);

// The initiator's first message over all its items.
std::string initiate(std::span<const Item> items, size_t frameLimit);

// The responder's answer to message. A message of another protocol version is
// answered with the single byte kProtocolVersion. Errors: decodeMessage's.
util::Result<std::string> respond(std::span<const Item> items, std::string_view message,
                                  size_t frameLimit);

// The initiator's step: reads the responder's answer, appends to have the ids it holds
// that the other side lacks and to need those the other side holds that it lacks, and
// returns its next message, or nullopt once reconciliation is complete. Errors:
// decodeMessage's (another protocol version included).
util::Result<std::optional<std::string>> reconcile(std::span<const Item> items,
                                                   std::string_view message, size_t frameLimit,
                                                   std::vector<Id>& have, std::vector<Id>& need);

}  // namespace tiervale::nostr::negentropy
