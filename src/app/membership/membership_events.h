// The events the relay signs with its own key about its membership, all protected
// (["-"]): the member list, one event per member added or removed, and the event that
// hands out an invite code. Pure builders; the publishing is membership_actions.h's.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/membership/relay_key.h"
#include "nostr/event.h"

namespace tiervale::app {

inline constexpr int64_t kMemberAddedKind = 8000;
inline constexpr int64_t kMemberRemovedKind = 8001;
inline constexpr int64_t kMemberListKind = 13534;
inline constexpr int64_t kJoinRequestKind = 28934;
inline constexpr int64_t kInviteCodeKind = 28935;
inline constexpr int64_t kLeaveRequestKind = 28936;

// Room kept in a message for everything around the list event: ["EVENT","<id>",...].
inline constexpr size_t kMessageEnvelopeBytes = 256;

// Kind 8000 or 8001 with ["-"] and ["p", member], dated now.
nostr::Event memberAddedEvent(const RelayKey& key, const std::string& member, int64_t now);
nostr::Event memberRemovedEvent(const RelayKey& key, const std::string& member, int64_t now);
// Kind 28935 with ["-"] and ["claim", code], dated now.
nostr::Event inviteCodeEvent(const RelayKey& key, const std::string& code, int64_t now);

struct MemberList {
  nostr::Event event;
  size_t leftOut = 0;  // members that did not fit
};
// Kind 13534 with ["-"] and one ["member", key] per member, in the order given, dated
// now. members comes oldest invitation first: when the list would not fit a message of
// maxMessageBytes (less kMessageEnvelopeBytes), the members at its end are left out.
MemberList memberListEvent(const RelayKey& key, const std::vector<std::string>& members,
                           size_t maxMessageBytes, int64_t now);

}  // namespace tiervale::app
