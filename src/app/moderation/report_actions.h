// Reports and what a moderator does with them.
//
// A report is an event of kind 1984 (NIP-56, what clients file) or 1985 (the kind this
// relay first took reports as). It names an event, by its first "e" tag with a value, or
// else a member, by its first "p" tag with a value. Authority over a report is authority
// over what it names: the reported event's author, or the reported member. A report
// naming an event the store no longer holds is stale (the reports page deletes it); only
// the root acts on it.
//
// The actions take the report's id, never what it names: the target is read from the
// stored report, so a caller cannot point an action at anything no report names.
//
// Thread-safety: any number of calls at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/moderation/authority.h"
#include "app/moderation/member_events.h"
#include "nostr/event.h"
#include "util/status.h"

namespace tiervale::app {

inline constexpr int64_t kReportKindNip56 = 1984;
inline constexpr int64_t kReportKindLabel = 1985;
bool isReportKind(int64_t kind);

// No stored report has the id: "no such report".
extern const util::Status ErrNoSuchReport;
// The action does not fit the report: "not allowed: this report names no stored event" or
// "not allowed: the key this report names is not a member (any more)", recognised by
// isNotAllowed.
extern const util::Status ErrNotAnEventReport;
extern const util::Status ErrNotAMemberReport;

// What a report names, resolved against the store and the tree.
struct ReportSubject {
  std::string eventId;                // the first e tag's value, or ""
  std::optional<nostr::Event> event;  // that event when stored (exactly that id)
  std::string member;                 // no e tag: the first p tag's value in lower case, or ""
  std::string type;                   // the naming tag's third element, or ""
};
// Errors: the store's (a failed lookup is not a missing event).
util::Result<ReportSubject> resolveReport(notehold::LMDBBackend& db, const util::Context& ctx,
                                          const nostr::Event& report);

// The key a report's authority is judged by: the stored event's author or the member;
// "" for a stale report or one that names nothing.
std::string reportedKey(const ReportSubject& subject);
// Whether identity may act on the report: authority over reportedKey, or the root for a
// report whose key is "".
bool hasAuthorityOverReport(const Moderator& m, const std::string& identity, const ReportSubject& subject);
// Whether identity may remove the member the report is about (the reported member, or
// the reported event's author).
bool mayRemoveReported(const Moderator& m, const std::string& identity, const ReportSubject& subject);

// Deletes the report. Errors: ErrNoSuchReport, ErrNoAuthority, the store's. Logs
// "moderation: report dismissed".
util::Status dismissReport(const Moderator& m, const std::string& by, const std::string& reportId);
// Bans and deletes the reported event (event_bans.h), then deletes the report. Errors:
// ErrNoSuchReport, ErrNotAnEventReport, ErrNoAuthority, the ban's and the store's. Logs
// "moderation: reported event deleted".
util::Status deleteReportedEvent(const Moderator& m, const std::string& by, const std::string& reportId);
// removeMember (member_events.h) for the reported member or the reported event's author.
// Errors: ErrNoSuchReport, ErrNotAMemberReport (it names no current member),
// ErrNoAuthority (by is no proper ancestor of the member), the removal's.
util::Result<MemberRemoval> removeReportedMember(const Moderator& m, const std::string& by,
                                                 const std::string& reportId, bool deleteEvents);

}  // namespace tiervale::app
