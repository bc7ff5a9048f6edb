#include "app/management/management_methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "app/membership/pubkey_bans.h"
#include "app/moderation/key_bans.h"
#include "app/moderation/event_bans.h"
#include "app/moderation/member_events.h"
#include "app/moderation/moderation_queue.h"
#include "nostr/crypto.h"
#include "nostr/json_write.h"
#include "nostr/nip19.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

using util::Result;
using util::Status;

// A call's context: the caller and the request's context.
struct Caller {
  // Both are references into the running call, so a method may use them until it returns but must
  // not keep them.
  const std::string& key;
  const util::Context& ctx;
};

using Method = std::function<Result<std::string>(const ManagementDeps&, const Caller& caller,
                                                 const std::vector<std::string>& params)>;

// The two prefixes let a client tell a refusal of the caller from a mistake in the params.
Status notAllowed(std::string_view why) { return Status::error("not allowed: " + std::string(why)); }
Status invalidParams(std::string_view what) { return Status::error("invalid params: " + std::string(what)); }

// The JSON literal, not a quoted string: results are inserted as JSON text.
constexpr std::string_view kTrue = "true";

// The first param as a member key: 64 hex digits of a valid key, or its npub; in lower case.
Result<std::string> keyParam(const std::vector<std::string>& params) {
  if (params.empty()) return invalidParams("a public key is required");
  // Text that does not decode as an npub is taken as it stands, and the check below decides
  // whether it is a hex key.
  std::string key = nostr::decodeNpub(params[0]).value_or(params[0]);
  if (!nostr::isValidPublicKey(key)) return invalidParams("pubkey invalid: " + params[0]);
  // Members are compared as text, so a key sent in capitals must become the same string as the
  // stored one.
  return util::lowerHex(key);
}

// The second param, the reason, as the ban list keeps it.
Result<std::string> reasonParam(const std::vector<std::string>& params) {
  // A missing reason is allowed and counts as empty.
  if (params.size() < 2) return std::string();
  // The bound is in bytes, not characters, so a reason with accented letters reaches it sooner;
  // one of exactly the bound passes.
  if (params[1].size() > notehold::kMaxBanReasonBytes)
    return invalidParams(fmt::format("the reason may have at most {} bytes", notehold::kMaxBanReasonBytes));
  return params[1];
}

// Appends one object to an array under construction. The text must already hold its "[": a size of
// 1 means no entry yet, and any longer text gets a comma first. The name is written unescaped, so
// it has to be a plain literal, while value and reason are escaped.
void appendEntry(std::string& out, std::string_view name, std::string_view value, std::string_view reason) {
  if (out.size() > 1) out += ',';
  out += "{\"";
  out += name;
  out += "\":";
  nostr::appendWireString(out, value);
  out += ",\"reason\":";
  nostr::appendWireString(out, reason);
  out += '}';
}

Result<std::string> allowPubkey(const ManagementDeps& d, const Caller& who,
                                const std::vector<std::string>& params) {
  const std::string& caller = who.key;
  Result<std::string> key = keyParam(params);
  if (!key.ok()) return key.status();
  if (Result<std::string> reason = reasonParam(params); !reason.ok()) return reason.status();
  Status st = d.actions.invite(caller, *key, kDoorApi);
  if (st.is(ErrQuotaUsedUp))
    return notAllowed(fmt::format("cannot invite more than {}", d.settings.MaxInvitesPerPerson));
  // The inviter is checked first: a refusal while the caller is no member is that one.
  if (st.is(ErrPubkeyBanned) || (!st.ok() && !d.whitelist.isPublicKeyInWhitelist(caller)))
    return notAllowed(st.message());
  if (!st.ok()) return st;
  return std::string(kTrue);
}

Result<std::string> unallowPubkey(const ManagementDeps& d, const Caller& who,
                                  const std::vector<std::string>& params) {
  const std::string& caller = who.key;
  Result<std::string> key = keyParam(params);
  if (!key.ok()) return key.status();
  if (Result<std::string> reason = reasonParam(params); !reason.ok()) return reason.status();
  auto removal = removeMember(d.moderator, caller, *key, false, kDoorApi);
  if (!removal.ok())
    return d.whitelist.isAncestorOf(caller, *key) ? removal.status() : notAllowed(removal.status().message());
  return std::string(kTrue);
}

Result<std::string> listAllowedPubkeys(const ManagementDeps& d, const Caller& who,
                                       const std::vector<std::string>&) {
  const std::string& caller = who.key;
  // The tree page shows the members to whoever may read the relay.
  if (d.settings.MembersOnlyReading && !d.whitelist.isPublicKeyInWhitelist(caller))
    return notAllowed("this relay's members are listed to members only");
  std::string out = "[";
  for (const auto& [member, inviter] : d.whitelist.entries()) {
    // An empty inviter marks a root of the tree. For the others the reason names the inviter as an
    // npub, or as stored when it cannot be encoded.
    std::string reason = inviter.empty()
                             ? std::string("root of the invite tree")
                             : "invited by " + nostr::encodeNpub(inviter).value_or(inviter);
    appendEntry(out, "pubkey", member, reason);
  }
  return out + "]";
}

Result<std::string> banPubkeyMethod(const ManagementDeps& d, const Caller& who,
                                    const std::vector<std::string>& params) {
  const std::string& caller = who.key;
  Result<std::string> key = keyParam(params);
  if (!key.ok()) return key.status();
  // Both params are checked before the ban starts, so a reason that is too long leaves nothing
  // half done.
  Result<std::string> reason = reasonParam(params);
  if (!reason.ok()) return reason.status();
  // A refusal goes back as banPubkey words it, with no prefix added here.
  if (Status st = banPubkey(d.moderator, caller, *key, *reason, kDoorApi); !st.ok()) return st;
  return std::string(kTrue);
}

Result<std::string> unbanPubkeyMethod(const ManagementDeps& d, const Caller& who,
                                      const std::vector<std::string>& params) {
  const std::string& caller = who.key;
  Result<std::string> key = keyParam(params);
  if (!key.ok()) return key.status();
  if (Status st = unbanPubkey(d.moderator, caller, *key, kDoorApi); !st.ok()) return st;
  return std::string(kTrue);
}

// Every stored event of a key that is no longer a member, deleted again.
Result<std::string> deletePubkeyEventsMethod(const ManagementDeps& d, const Caller& who,
                                             const std::vector<std::string>& params) {
  Result<std::string> key = keyParam(params);
  if (!key.ok()) return key.status();
  auto deleted = deleteFormerMemberEvents(d.moderator, who.key, *key, kDoorApi);
  if (deleted.status().is(ErrStillMember))
    return invalidParams("the key is a member: remove it first (unallowpubkey), with its events if you like");
  if (!deleted.ok()) return deleted.status();
  if (!deleted->events.error.ok()) return deleted->events.error;
  return std::string(kTrue);
}

// The bans the caller could lift: all of them for the root.
Result<std::string> listBannedPubkeys(const ManagementDeps& d, const Caller& who,
                                      const std::vector<std::string>&) {
  const std::string& caller = who.key;
  // The relay's own key may ask even when it is not in the whitelist.
  if (!d.whitelist.isPublicKeyInWhitelist(caller) && caller != d.settings.RelayPubkey)
    return notAllowed("bans are listed to members only");
  // The selection by authority happens in this call, so every ban it returns is listed.
  Result<std::vector<notehold::Ban>> bans = bannedPubkeysFor(d.moderator, caller);
  if (!bans.ok()) return bans.status();
  std::string out = "[";
  for (const notehold::Ban& ban : *bans) appendEntry(out, "pubkey", ban.value, ban.reason);
  return out + "]";
}

// The first param as an event id: 64 hex digits, in lower case.
Result<std::string> idParam(const std::vector<std::string>& params) {
  if (params.empty()) return invalidParams("an event id is required");
  // Only the form is checked, not whether such an event is stored. Unlike a key, an id is taken in
  // hex alone.
  if (!util::isHex(params[0], 64)) return invalidParams("event id invalid: " + params[0]);
  return util::lowerHex(params[0]);
}

Result<std::string> banEventMethod(const ManagementDeps& d, const Caller& who,
                                   const std::vector<std::string>& params) {
  const std::string& caller = who.key;
  Result<std::string> id = idParam(params);
  if (!id.ok()) return id.status();
  Result<std::string> reason = reasonParam(params);
  if (!reason.ok()) return reason.status();
  // On success the value banEvent returns is dropped: the client learns only that the ban was
  // made.
  if (auto banned = banEvent(d.moderator, caller, *id, *reason); !banned.ok()) return banned.status();
  return std::string(kTrue);
}

Result<std::string> allowEventMethod(const ManagementDeps& d, const Caller& who,
                                     const std::vector<std::string>& params) {
  const std::string& caller = who.key;
  Result<std::string> id = idParam(params);
  if (!id.ok()) return id.status();
  if (Status st = unbanEvent(d.moderator, caller, *id); !st.ok()) return st;
  return std::string(kTrue);
}

// The event bans the caller could lift: those of events by members below it, all of them
// for the root.
Result<std::string> listBannedEventsMethod(const ManagementDeps& d, const Caller& who,
                                           const std::vector<std::string>&) {
  const std::string& caller = who.key;
  if (!d.whitelist.isPublicKeyInWhitelist(caller) && !isRoot(d.moderator, caller))
    return notAllowed("bans are listed to members only");
  // Reads the whole ban list; the loop below picks what this caller may see.
  Result<std::vector<notehold::Ban>> bans = listBannedEvents(d.moderator);
  if (!bans.ok()) return Status::wrap("failed to read the ban list", bans.status());
  std::string out = "[";
  // A ban without a subject names no member to have authority over, so only the root sees it.
  // Everyone else sees the bans whose subject is below them.
  for (const notehold::Ban& ban : *bans)
    if (isRoot(d.moderator, caller) || (!ban.subject.empty() && hasAuthorityOver(d.moderator, caller, ban.subject)))
      appendEntry(out, "id", ban.value, ban.reason);
  return out + "]";
}

Result<std::string> listEventsNeedingModerationMethod(const ManagementDeps& d, const Caller& who,
                                                      const std::vector<std::string>&) {
  const std::string& caller = who.key;
  // Hands on the request's context along with the caller; a refusal comes back from there
  // unchanged.
  auto items = eventsNeedingModeration(d.moderator, who.ctx, caller);
  if (!items.ok()) return items.status();
  std::string out = "[";
  for (const ReportedEvent& item : *items) appendEntry(out, "id", item.id, item.reason);
  return out + "]";
}

Result<std::string> supportedMethodsList(const ManagementDeps&, const Caller&,
                                         const std::vector<std::string>&) {
  std::string out = "[";
  // Walks the same table that callMethod searches, so a method added there is announced without
  // further work.
  for (std::string_view name : supportedMethods()) {
    if (out.size() > 1) out += ',';
    nostr::appendWireString(out, name);
  }
  return out + "]";
}

constexpr size_t kKindsShown = 10;  // as tiervale stats prints them

Result<std::string> stats(const ManagementDeps& d, const Caller& who, const std::vector<std::string>&) {
  const std::string& caller = who.key;
  if (caller != d.settings.RelayPubkey) return notAllowed("stats are the root's alone");
  Result<notehold::StoreFigures> figures = d.db.Figures();
  if (!figures.ok()) return Status::wrap("failed to read the database's figures", figures.status());
  const notehold::StoreFigures& f = *figures;
  // Lists the first ten kinds in the order Figures gives them; nothing is sorted here. The "kinds"
  // field below still holds the full number: with 25 kinds it says 25, while "largest_kinds" has
  // ten entries.
  std::string kinds = "[";
  for (size_t i = 0; i < f.kinds.size() && i < kKindsShown; i++)
    kinds += fmt::format("{}{{\"kind\":{},\"events\":{}}}", i ? "," : "", f.kinds[i].first, f.kinds[i].second);
  kinds += "]";
  // Doubled braces are how fmt writes a literal brace; the single pairs take the values in order,
  // so fields and arguments must be changed together.
  return fmt::format(
      "{{\"events\":{},\"kinds\":{},\"largest_kinds\":{},\"file_bytes\":{},\"pages_used\":{},"
      "\"page_size\":{},\"highest_serial\":{},\"layout_version\":{},\"bans\":{},\"members\":{}}}",
      f.events, f.kinds.size(), kinds, f.fileBytes, f.pagesUsed, f.pageSize, f.highestSerial, f.version, f.bans,
      d.whitelist.memberCount());
}

struct Entry {
  // A view, so the name has to outlive the table; the string literals below do.
  std::string_view name;
  Method run;
};

// In the order supportedmethods lists them.
const std::vector<Entry>& methods() {
  static const std::vector<Entry> table = {
      {"supportedmethods", supportedMethodsList},
      {"allowpubkey", allowPubkey},
      {"unallowpubkey", unallowPubkey},
      {"listallowedpubkeys", listAllowedPubkeys},
      {"banpubkey", banPubkeyMethod},
      {"unbanpubkey", unbanPubkeyMethod},
      {"listbannedpubkeys", listBannedPubkeys},
      {"deletepubkeyevents", deletePubkeyEventsMethod},
      {"banevent", banEventMethod},
      {"allowevent", allowEventMethod},
      {"listbannedevents", listBannedEventsMethod},
      {"listeventsneedingmoderation", listEventsNeedingModerationMethod},
      {"stats", stats},
  };
  return table;
}

}  // namespace

// The views point at the table's literals and stay valid after the returned vector is gone.
std::vector<std::string_view> supportedMethods() {
  std::vector<std::string_view> names;
  for (const Entry& e : methods()) names.push_back(e.name);
  return names;
}

// Takes the caller's key as already proven: managementHandler passes the one that checkHttpAuth
// returned.
Result<std::string> callMethod(const ManagementDeps& deps, const std::string& caller, const util::Context& ctx,
                               const RpcCall& call) {
  const auto& table = methods();
  // Names must match exactly, so "AllowPubkey" is unsupported.
  auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.name == call.method; });
  if (it == table.end()) return Status::error("unsupported method");
  // The temporary Caller lives until run has returned, which is as long as its references are
  // needed.
  return it->run(deps, Caller{caller, ctx}, call.params);
}

}  // namespace tiervale::app
