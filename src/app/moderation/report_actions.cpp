#include "app/moderation/report_actions.h"

#include "app/moderation/event_bans.h"
#include "util/hex.h"

namespace tiervale::app {

const util::Status ErrNoSuchReport = util::Status::error("no such report");
const util::Status ErrNotAnEventReport = util::Status::error("not allowed: this report names no stored event");
const util::Status ErrNotAMemberReport = util::Status::error("not allowed: the key this report names is not a member (any more)");

bool isReportKind(int64_t kind) { return kind == kReportKindNip56 || kind == kReportKindLabel; }

namespace {

// The actions run under this context rather than a caller's, so a request that ends does not
// cancel one halfway.
const util::Context kBackground = util::Context::background();

util::Result<nostr::Event> findReport(notehold::LMDBBackend& db, const std::string& id) {
  auto found = storedEventById(db, kBackground, id);
  if (!found.ok()) return found.status();
  // An id of some other kind of event counts as no report; without this, dismissReport could
  // delete an ordinary event.
  if (!*found || !isReportKind((*found)->kind)) return ErrNoSuchReport;
  return std::move(**found);
}

// The stored report and what it names, for an action.
struct Resolved {
  nostr::Event report;
  ReportSubject subject;
};

util::Result<Resolved> resolveById(const Moderator& m, const std::string& reportId) {
  auto report = findReport(m.db, reportId);
  if (!report.ok()) return report.status();
  auto subject = resolveReport(m.db, kBackground, *report);
  if (!subject.ok()) return subject.status();
  return Resolved{std::move(report).value(), std::move(subject).value()};
}

}  // namespace

util::Result<ReportSubject> resolveReport(notehold::LMDBBackend& db, const util::Context& ctx,
                                          const nostr::Event& report) {
  ReportSubject subject;
  // An e tag wins even when its event is gone and a p tag is present: the p tag is then not read,
  // and member stays empty. For the tag ["e", id, "spam"], eventId is id and type is "spam".
  if (const nostr::Tag* e = nostr::firstTag(report, "e")) {
    subject.eventId = (*e)[1];
    if (e->size() > 2) subject.type = (*e)[2];
    auto found = storedEventById(db, ctx, subject.eventId);
    if (!found.ok()) return found.status();
    subject.event = std::move(found).value();
  } else if (const nostr::Tag* p = nostr::firstTag(report, "p")) {
    subject.member = util::lowerHex((*p)[1]);
    if (p->size() > 2) subject.type = (*p)[2];
  }
  return subject;
}

std::string reportedKey(const ReportSubject& subject) {
  if (subject.event) return subject.event->pubkey;
  // With an eventId but no event the report is stale and yields "", which hasAuthorityOverReport
  // leaves to the root.
  return subject.eventId.empty() ? subject.member : "";
}

bool hasAuthorityOverReport(const Moderator& m, const std::string& identity, const ReportSubject& subject) {
  std::string key = reportedKey(subject);
  return key.empty() ? isRoot(m, identity) : hasAuthorityOver(m, identity, key);
}

bool mayRemoveReported(const Moderator& m, const std::string& identity, const ReportSubject& subject) {
  std::string key = reportedKey(subject);
  // Unlike hasAuthorityOverReport, an empty key is refused here for the root too, since there is
  // nobody to remove.
  return !key.empty() && mayRemoveMember(m, identity, key);
}

util::Status dismissReport(const Moderator& m, const std::string& by, const std::string& reportId) {
  auto r = resolveById(m, reportId);
  if (!r.ok()) return r.status();
  if (!hasAuthorityOverReport(m, by, r->subject)) return ErrNoAuthority;
  if (util::Status s = m.db.DeleteEvent(kBackground, r->report); !s.ok()) return s;
  m.log.info("moderation: report dismissed", {{"by", by}, {"report", r->report.id}, {"deleted", "1"}});
  return {};
}

util::Status deleteReportedEvent(const Moderator& m, const std::string& by, const std::string& reportId) {
  auto r = resolveById(m, reportId);
  if (!r.ok()) return r.status();
  if (!r->subject.event) return ErrNotAnEventReport;
  const nostr::Event& target = *r->subject.event;
  if (!hasAuthorityOverEvent(m, by, target)) return ErrNoAuthority;
  std::string reason = r->subject.type.empty() ? "reported" : "reported: " + r->subject.type;
  // The ban and delete come before the report goes, so if they fail the report is still there to
  // act on again.
  if (util::Status s = banAndDelete(m, by, target.id, target, reason); !s.ok()) return s;
  // The event is already gone by now, so a failure here is only logged and the action still
  // succeeds. The report left behind is then stale.
  util::Status reportGone = m.db.DeleteEvent(kBackground, r->report);
  std::vector<util::LogField> fields = {
      {"by", by}, {"report", r->report.id}, {"event", target.id}, {"author", target.pubkey}, {"deleted", "1"}};
  if (!reportGone.ok()) fields.insert(fields.begin(), util::errorField(reportGone));
  m.log.info("moderation: reported event deleted", std::move(fields));
  return {};
}

util::Result<MemberRemoval> removeReportedMember(const Moderator& m, const std::string& by,
                                                 const std::string& reportId, bool deleteEvents) {
  auto r = resolveById(m, reportId);
  if (!r.ok()) return r.status();
  std::string key = reportedKey(r->subject);
  // The author of a reported event may have left the tree, or never been in it; such a report has
  // no member to remove.
  if (key.empty() || !m.whitelist.isPublicKeyInWhitelist(key)) return ErrNotAMemberReport;
  if (!mayRemoveMember(m, by, key)) return ErrNoAuthority;
  return removeMember(m, by, key, deleteEvents);
}

}  // namespace tiervale::app
