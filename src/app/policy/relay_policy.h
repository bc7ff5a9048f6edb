// The community's relay policy: the event admission rules, the query filter rules, and
// their installation on the relay framework, in the order that is part of the behaviour.
//
// The rules hold no state of their own; they read the membership (under its lock) and,
// for reports, the event store. Every rule may be called from many threads at once. The
// Whitelist and the Store behind the RelayWrapper must outlive the installed rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/membership/member_readers.h"
#include "app/membership/whitelist.h"
#include "notehold/store.h"
#include "relay/relay_config.h"
#include "util/logger.h"

namespace tiervale::app {

// The 37 kinds the relay admits and serves, ascending (looked up by binary search).
extern const std::vector<uint16_t> supportedKinds;
// supportedKinds with the operator's extra kinds (EXTRA_KINDS), ascending, each once.
std::vector<uint16_t> admittedKinds(const std::vector<uint16_t>& extra);

// The kinds REQs may read: kinds (ascending), the relay's own membership events (8000
// and 8001), which only the relay itself stores, and the rooms' moderation events (9000,
// 9001, 9002, 9005, 9007, 9008, 9009) and state (39000 to 39003), which only the rooms
// store. Ascending, each once.
std::vector<uint16_t> servedKinds(const std::vector<uint16_t>& kinds);

// Rejects ("event contains too large tags") an event whose first tag with a one-byte key
// and a second element longer than limit bytes exists. Other elements and longer keys are
// not measured.
relay::EventRule rejectLargeTags(size_t limit);
// Rejects ("too many indexable tags") an event with more than limit tags whose key is one
// byte long (a key alone counts). When onlyKinds is not empty the rule applies only to
// those kinds; otherwise to every kind not in ignoreKinds.
relay::EventRule rejectTooManyIndexableTags(size_t limit, std::vector<int64_t> ignoreKinds,
                                            std::vector<int64_t> onlyKinds);
// Rejects ("event kind not allowed") a kind outside the table (ascending, not empty).
relay::EventRule rejectUnsupportedKinds(const std::vector<uint16_t>& kinds);
// Rejects ("not authorized") an author who is not a member, unless the event is a report
// (kind 1984 or 1985, app/moderation/report_actions.h) or a gift wrap (gift_wraps.h).
relay::EventRule rejectEventsFromUsersNotInWhitelist(const Whitelist& whitelist);
// The report rule's refusals for a target it does not know.
inline constexpr std::string_view kUnknownReportEvent = "we don't know anything about the target event";
inline constexpr std::string_view kUnknownReportKey = "target pubkey is not a user of this relay";

// Admits every event but reports. A report naming an event ("e" tag) needs that event in
// the store, looked up with the request context (kUnknownReportEvent; a failed lookup
// counts as none found); else one naming a key ("p" tag) needs a member
// (kUnknownReportKey); one naming neither is "invalid report".
relay::EventRule validateAndFilterReports(const Whitelist& whitelist, notehold::RelayWrapper store);

// The most a report from a key that is not a member may carry.
inline constexpr size_t kOutsiderReportContentBytes = 4096;
inline constexpr size_t kOutsiderReportTags = 8;
// Rejects ("blocked: ...") a report from a key that is not a member with more content or
// tags than the bounds above: strangers may complain, not fill the disk.
relay::EventRule rejectLargeOutsiderReports(const Whitelist& whitelist);
// Lets each client address (by relay::addressKey: an IPv6 client by its /64) file at
// most perHour reports from keys that are not members (a bucket that refills over the
// hour), refusing the rest with "rate-limited: ...". Their deletion requests that are
// stored (see storeOutsidersDeletionsOnlyWhenEffective) take from the same bucket.
// perHour 0: no bound. Members' events are not counted.
relay::SenderRule limitOutsiderReports(const Whitelist& whitelist, int64_t perHour);

// Withholds from the live subscriptions a deletion request whose author is not a member.
// It is still carried out for the author's own stored events (an outsider may withdraw
// its report), but only members reach the community's subscribers.
relay::BroadcastRule withholdOutsidersDeletions(const Whitelist& whitelist);

// A deletion request from a key that is not a member is stored only when it deletes one
// of its own stored events (a report): outsiders cannot use kind 5 to store text.
relay::DeletionRule storeOutsidersDeletionsOnlyWhenEffective(const Whitelist& whitelist);

// The reader rule of members-only reading: a connection not authenticated (NIP-42) is
// refused with "auth-required: this relay is for members only", one authenticated as a
// key that does not read as a member (a member or a replica key) with "restricted: you
// are not a member of this relay".
relay::ReaderRule rejectReadersNotInWhitelist(const MemberReaders& readers);

// Narrows the kinds to those whose low 16 bits are in the table (the full value is kept);
// drops the filter (limit -1) when none is left. An absent or empty list is left alone.
relay::FilterOverwrite keepOnlySupportedKinds(const std::vector<uint16_t>& kinds);
// Narrows the authors to members (and relaySelf, the relay's own key, when not empty),
// each once, in the order first listed, whatever the list's length; drops the filter when
// none is left. An absent or empty list is left alone.
relay::FilterOverwrite removeAuthorsNotWhitelisted(const Whitelist& whitelist, std::string relaySelf = "");
// Rejects ("search is not supported") a filter with a search text.
relay::RuleResult rejectSearchQueries(const util::Context& ctx, const nostr::Filter& filter);

// Members-only reading: AUTH asked for on connect, the reader rule above (so REQs are
// served, and live events delivered, to members' connections only), and auth_required in
// the information document.
void installMembersOnlyReading(relay::RelayConfig& config, const MemberReaders& readers);

// Appends the eight event rules (the relay's own kinds first, reserved_kinds.h), the sender rule (outsiders' reports per address and
// hour, outsiderReportsPerHour), the two overwrites (served kinds; members and relaySelf
// as authors), the search rule, the broadcast rule and the deletion rule, in order. kinds
// is the table the kind rule uses (ascending, not empty): admittedKinds of the settings;
// the kind overwrite lets servedKinds of it through. With membersOnlyReading the answers
// to outsiders say nothing of what is stored (outsider_answers.h: the report rule
// wrapped, logging to log, and the deletion rule), and the sender rule screens every
// report before the event rules, so that refused ones count as well; without it, only
// reports that pass them are counted.
void installPolicy(relay::RelayConfig& config, const Whitelist& whitelist,
                   notehold::RelayWrapper store, int64_t outsiderReportsPerHour,
                   const std::vector<uint16_t>& kinds, bool membersOnlyReading,
                   const util::Logger& log, const std::string& relaySelf = "");

}  // namespace tiervale::app
