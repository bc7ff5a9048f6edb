#include "app/web/moderation_handlers.h"

#include <fmt/format.h>

#include "app/moderation/report_actions.h"
#include "app/web/login.h"
#include "app/web/report_list.h"
#include "relay/http/form.h"

namespace tiervale::app {
namespace {

// Errors that are neither a lack of authority nor a missing report fall through to 500.
relay::HttpResponse refusal(std::string_view prefix, const util::Status& s) {
  int status = isNotAllowed(s) ? 403 : s.is(ErrNoSuchReport) ? 404 : 500;
  return relay::errorReply(status, std::string(prefix) + s.message());
}

// Called only after the action has succeeded, so a 500 from here means the list could not be read,
// not that the action was undone. Querying afresh also lets the list drop other reports made stale
// by the action, such as those about a member just removed.
relay::HttpResponse listAnswer(const WebDeps& deps, const relay::HttpRequest& request,
                               const std::string& identity, const std::string& notice) {
  auto stream = queryReports(deps, request.ctx);
  if (!stream.ok()) return relay::errorReply(500, "failed to query reports: " + stream.status().message());
  return relay::htmlReply(reportListAnswer(deps, request.ctx, identity, **stream, notice));
}

}  // namespace

std::string removalNotice(const MemberRemoval& removal, bool deleteEvents) {
  size_t n = removal.removed.size();
  std::string out = fmt::format("removed {} member{}", n, n == 1 ? "" : "s");
  if (deleteEvents) out += fmt::format(", deleted {} event{}", removal.events.deleted,
                                       removal.events.deleted == 1 ? "" : "s");
  if (removal.reportsCleared > 0)
    out += fmt::format(", cleared {} report{} about them", removal.reportsCleared, removal.reportsCleared == 1 ? "" : "s");
  if (!removal.events.error.ok()) out += "; the deletion stopped: " + removal.events.error.message();
  return out;
}

relay::HttpResponse deleteReportedEventHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  std::string report = relay::formValue(request, "report");
  if (util::Status s = deleteReportedEvent(deps.moderator, identity, report); !s.ok())
    return refusal("failed to delete the event: ", s);
  return listAnswer(deps, request, identity, "event deleted, its id banned");
}

relay::HttpResponse removeReportedMemberHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  std::string report = relay::formValue(request, "report");
  // A browser leaves an unticked box out of the form, so presence is what counts: any non-empty
  // value means yes, even "false".
  bool deleteEvents = !relay::formValue(request, kDeleteEventsField).empty();
  auto removal = removeReportedMember(deps.moderator, identity, report, deleteEvents);
  if (!removal.ok()) return refusal("failed to remove the member: ", removal.status());
  return listAnswer(deps, request, identity, removalNotice(*removal, deleteEvents));
}

relay::HttpResponse dismissReportHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  std::string report = relay::formValue(request, "report");
  if (util::Status s = dismissReport(deps.moderator, identity, report); !s.ok())
    return refusal("failed to dismiss the report: ", s);
  return listAnswer(deps, request, identity, "report dismissed");
}

}  // namespace tiervale::app
