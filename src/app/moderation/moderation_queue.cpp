/*
 * Builds a moderator's list of reported events from the newest stored reports. Reports are read in
 * one query, then each is resolved to its event, checked for authority and reduced to one entry
 * per event. The work is bounded by the number of reports read, not by the length of the list.
 */
#include "app/moderation/moderation_queue.h"

#include <unordered_set>

#include "app/moderation/report_actions.h"

namespace tiervale::app {

util::Result<std::vector<ReportedEvent>> eventsNeedingModeration(const Moderator& m, const util::Context& ctx,
                                                                 const std::string& identity) {
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{kReportKindNip56, kReportKindLabel};
  // The limit applies before the authority check, so a moderator may get a short list while older
  // reports within its authority go unseen.
  filter.limit = kReportsConsidered;
  auto stream = m.db.QueryEvents(ctx, filter);
  if (!stream.ok()) return util::Status::wrap("failed to query reports", stream.status());
  // Read whole first: the lookups below then never run inside the stream's transaction.
  std::vector<nostr::Event> reports;
  for (nostr::Event ev; (*stream)->next(ev);) reports.push_back(std::move(ev));
  stream->reset();

  std::vector<ReportedEvent> out;
  std::unordered_set<std::string> listed;
  for (const nostr::Event& report : reports) {
    if (ctx.done()) return util::Status::error("stopped");
    auto subject = resolveReport(m.db, ctx, report);
    if (!subject.ok()) return subject.status();
    if (!subject->event || !hasAuthorityOverReport(m, identity, *subject)) continue;
    // Reports come newest first, so the first to name an event supplies its reason and later ones
    // are skipped.
    if (!listed.insert(subject->event->id).second) continue;
    std::string reason = subject->type.empty() ? report.content
                                               : report.content.empty() ? subject->type
                                                                        : subject->type + ": " + report.content;
    out.push_back({subject->event->id, std::move(reason)});
  }
  return out;
}

}  // namespace tiervale::app
