// Membership in the relay protocol: the member list (kind 13534) answered to every REQ
// filter that asks for it, and sent to live subscriptions after every change, made from
// the live tree and never stored; an invite code (kind
// 28935) made for a member that asks for one; join (28934) and leave (28936) requests
// answered with OK and never stored. All through MembershipActions.
//
// Thread-safety: the hooks run on the relay's workers, any number at once.
#pragma once

#include <cstdint>
#include <string>

#include "app/membership/membership_actions.h"
#include "app/membership/membership_events.h"
#include "relay/relay_config.h"
#include "util/context.h"

namespace tiervale::app {

// How far a join or leave request's created_at may be from the relay's clock, either way.
inline constexpr int64_t kRequestWindowSeconds = 600;

// The member list now: every member, the root first, then those invited longest ago
// (by the stored 8000 events that queryAll finds; members with none count as older),
// as many as fit a message of maxMessageBytes.
MemberList currentMemberList(const MembershipActions& actions, const relay::QueryHook& queryAll,
                             const util::Context& ctx, size_t maxMessageBytes, int64_t now);

// The REQ hook of the member list: for a filter whose kinds name 13534 or whose authors
// name the relay's key (and that matches the list in every other respect).
relay::GenerateHook memberListHook(const MembershipActions& actions, relay::QueryHook queryAll,
                                   size_t maxMessageBytes);
// The REQ hook of invite codes, for a filter whose kinds name 28935: CLOSED
// "auth-required: authenticate to get an invite code" before AUTH, "restricted: you are
// not a member of this relay", "restricted: you have no invites left"; else one code.
relay::GenerateHook inviteCodeHook(MembershipActions& actions);
// The answer hook of join and leave requests.
relay::AnswerHook membershipRequestHook(MembershipActions& actions, std::string relayName);

// Installs the three hooks, "self" and NIP 43 in the information document, and has the
// actions send the list to live subscriptions after every change.
void installMembershipProtocol(relay::RelayConfig& config, MembershipActions& actions,
                               relay::QueryHook queryAll, size_t maxMessageBytes);

}  // namespace tiervale::app
