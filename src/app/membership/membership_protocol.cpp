#include "app/membership/membership_protocol.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "relay/websocket/protected_events.h"
#include "util/unix_time.h"

namespace tiervale::app {
namespace {


// A filter without kinds names none, so a query for everything does not trigger a hook by its
// kind.
bool names(const std::optional<std::vector<int64_t>>& kinds, int64_t kind) {
  return kinds && std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
}

relay::EventReply refuse(std::string message) { return {false, std::move(message)}; }

// Whether the code's event, made now, could match filter: a code is made only for a
// REQ that would receive it. Its id and its code are not known before, so a filter that
// names ids or claim tags never matches.
bool mayMatchInviteCode(const nostr::Filter& filter, const std::string& self) {
  if (filter.ids || filter.tags.contains("claim")) return false;
  nostr::Event probe;
  probe.kind = kInviteCodeKind;
  probe.pubkey = self;
  probe.created_at = util::unixNow();
  probe.tags = {{"-"}, {"claim", ""}};
  return nostr::matches(filter, probe);
}

// When each member was last added, from the relay's stored 8000 events (newest first).
std::unordered_map<std::string, int64_t> addedAt(const MembershipActions& actions,
                                                 const relay::QueryHook& queryAll, const util::Context& ctx) {
  std::unordered_map<std::string, int64_t> out;
  // Without a query hook, or when the query fails, the map is empty and the caller falls back to
  // key order.
  if (!queryAll) return out;
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{kMemberAddedKind};
  filter.authors = std::vector<std::string>{actions.relayKey().publicHex};
  filter.limit = std::numeric_limits<int32_t>::max();
  auto stream = queryAll(ctx, filter);
  if (!stream.ok()) return out;
  // emplace keeps the first entry for a key, which is the newest. A member added at 100, removed,
  // and added again at 500 counts from 500.
  for (nostr::Event event; (*stream)->next(event);)
    if (const nostr::Tag* p = nostr::firstTag(event, "p")) out.emplace((*p)[1], event.created_at);
  return out;
}

}  // namespace

// The list is first tried in a cheap order, root first and then by key, which needs no query. Only
// if members are left out are the stored dates read and the list rebuilt with the latest additions
// at the end, where memberListEvent cuts.
MemberList currentMemberList(const MembershipActions& actions, const relay::QueryHook& queryAll,
                             const util::Context& ctx, size_t maxMessageBytes, int64_t now) {
  const Whitelist& whitelist = actions.whitelist();
  std::vector<std::string> members = whitelist.members();
  const std::string& root = whitelist.rootKey();
  std::sort(members.begin(), members.end(), [&](const std::string& a, const std::string& b) {
    // When exactly one of the two is the root it comes first; otherwise the keys decide.
    return (a == root) != (b == root) ? a == root : a < b;
  });
  MemberList list = memberListEvent(actions.relayKey(), members, maxMessageBytes, now);
  if (list.leftOut == 0) return list;
  // Too many for one message: who is left out depends on when each was invited.
  std::unordered_map<std::string, int64_t> added = addedAt(actions, queryAll, ctx);
  auto when = [&](const std::string& key) {
    // The lowest possible value keeps the root at the front. A member without a stored event gets
    // 0 and follows it, ahead of those with a date.
    if (key == root) return std::numeric_limits<int64_t>::min();
    auto it = added.find(key);
    return it == added.end() ? int64_t{0} : it->second;
  };
  // Stable, so members with the same date stay in key order and the same ones are left out each
  // time.
  std::stable_sort(members.begin(), members.end(),
                   [&](const std::string& a, const std::string& b) { return when(a) < when(b); });
  return memberListEvent(actions.relayKey(), members, maxMessageBytes, now);
}

relay::GenerateHook memberListHook(const MembershipActions& actions, relay::QueryHook queryAll,
                                   size_t maxMessageBytes) {
  return [&actions, queryAll = std::move(queryAll), maxMessageBytes](
             const util::Context& ctx, const nostr::Filter& filter, const std::string&) {
    relay::Generated out;
    const std::string& self = actions.relayKey().publicHex;
    // Asked for by name only: a filter for everything is a client reading the store, and
    // gets the stored events alone. The framework checks the rest of the filter.
    bool namesSelf = filter.authors && std::find(filter.authors->begin(), filter.authors->end(),
                                                 self) != filter.authors->end();
    // Naming the relay's key as author is enough even when the filter has no kinds. The list is
    // built anew for each such query, so it reflects the membership at that moment.
    if (names(filter.kinds, kMemberListKind) || namesSelf)
      out.events.push_back(currentMemberList(actions, queryAll, ctx, maxMessageBytes, util::unixNow()).event);
    return out;
  };
}

relay::GenerateHook inviteCodeHook(MembershipActions& actions) {
  return [&actions](const util::Context&, const nostr::Filter& filter, const std::string& key) {
    relay::Generated out;
    if (!names(filter.kinds, kInviteCodeKind) || !mayMatchInviteCode(filter, actions.relayKey().publicHex))
      return out;
    if (key.empty()) {
      out.refusal = "auth-required: authenticate to get an invite code";
      return out;
    }
    auto code = actions.issueCode(key, kDoorRelay);
    if (code.status().is(ErrNotMember)) out.refusal = "restricted: you are not a member of this relay";
    else if (code.status().is(ErrNoInvitesLeft)) out.refusal = "restricted: you have no invites left";
    else if (!code.ok()) out.refusal = "error: could not make an invite code";
    else out.events.push_back(inviteCodeEvent(actions.relayKey(), *code, util::unixNow()));
    return out;
  };
}

relay::AnswerHook membershipRequestHook(MembershipActions& actions, std::string relayName) {
  return [&actions, relayName = std::move(relayName)](
             const util::Context&, const nostr::Event& event,
             const std::string& authenticated) -> std::optional<relay::EventReply> {
    if (event.kind != kJoinRequestKind && event.kind != kLeaveRequestKind) return std::nullopt;
    // A protected request has come from a connection authenticated as its author (the
    // framework checks that first). A join request may come without the tag (NIP-43 asks
    // for it on the leave request only, and clients build it so): it is taken under the
    // same condition.
    if (!relay::isProtectedEvent(event)) {
      if (event.kind == kLeaveRequestKind) return refuse("invalid: a membership request must carry the tag [\"-\"]");
      if (authenticated.empty()) return refuse(std::string(relay::kProtectedNeedsAuth));
      if (authenticated != event.pubkey) return refuse(std::string(relay::kProtectedNotAuthor));
    }
    const int64_t now = util::unixNow();
    if (event.created_at < now - kRequestWindowSeconds || event.created_at > now + kRequestWindowSeconds)
      return refuse("invalid: created_at must be within 10 minutes of the relay's time");
    if (event.kind == kLeaveRequestKind) {
      util::Status st = actions.leave(event.pubkey, kDoorRelay);
      if (st.ok()) return relay::EventReply{true, "info: you have left " + relayName};
      if (st.is(ErrRootCannotLeave)) return refuse("restricted: the root cannot leave");
      if (st.is(ErrNotMember)) return refuse("restricted: you are not a member of this relay");
      return refuse("error: " + st.message());
    }
    const nostr::Tag* claim = nostr::firstTag(event, "claim");
    if (claim == nullptr) return refuse("invalid: a join request needs a claim tag");
    JoinResult result = actions.join(event.pubkey, (*claim)[1], kDoorRelay);
    using O = JoinResult::Outcome;
    bool accepted = result.outcome == O::Welcome || result.outcome == O::AlreadyMember;
    return relay::EventReply{accepted, joinReplyText(result, relayName)};
  };
}

void installMembershipProtocol(relay::RelayConfig& config, MembershipActions& actions,
                               relay::QueryHook queryAll, size_t maxMessageBytes) {
  actions.setMemberList([&actions, queryAll, maxMessageBytes] {
    return currentMemberList(actions, queryAll, util::Context::background(), maxMessageBytes, util::unixNow()).event;
  });
  config.generateEvents.push_back(memberListHook(actions, std::move(queryAll), maxMessageBytes));
  config.generateEvents.push_back(inviteCodeHook(actions));
  config.answerEvent.push_back(membershipRequestHook(actions, config.info.name));
  config.info.self = actions.relayKey().publicHex;
  // Clients that authenticate before they join (NIP-42 allows the challenge at once) would
  // otherwise wait for one; publishing and reading still need no AUTH under public.
  config.authOnConnect = true;
  config.info.supportedNips.push_back(43);
  std::sort(config.info.supportedNips.begin(), config.info.supportedNips.end());
}

}  // namespace tiervale::app
