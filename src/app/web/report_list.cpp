#include "app/web/report_list.h"

#include <chrono>
#include <optional>
#include <vector>

#include "app/moderation/report_actions.h"
#include "app/rooms/room_rules.h"
#include "nostr/json_write.h"

namespace tiervale::app {

using util::html::Element;

namespace {

// A report that stays on the page, with what it names.
struct Shown {
  nostr::Event report;
  ReportSubject subject;
  Profile member;    // a member report's member
  Profile reporter;
};

// The report as it is shown, or nullopt when it is left out (deleted when stale).
std::optional<Shown> gather(const WebDeps& deps, const util::Context& ctx,
                            std::chrono::steady_clock::time_point lookupDeadline, nostr::Event report) {
  // Only a lookup that worked to its end proves the event gone: a failed one (or one cut
  // short by the end of the request) must not cost the report.
  auto subject = resolveReport(deps.moderator.db, ctx, report);
  if (!subject.ok() || ctx.done()) return std::nullopt;
  Shown shown{std::move(report), std::move(subject).value(), {}, {}};
  if (!shown.subject.eventId.empty()) {
    if (!shown.subject.event) {
      (void)deps.db.DeleteEvent(ctx, shown.report);
      return std::nullopt;
    }
  } else if (!shown.subject.member.empty()) {
    if (!deps.whitelist.isPublicKeyInWhitelist(shown.subject.member)) {
      (void)deps.db.DeleteEvent(ctx, shown.report);
      return std::nullopt;
    }
    shown.member = deps.sys.lookupProfileBefore(ctx, shown.subject.member, lookupDeadline, true);
  } else {
    return std::nullopt;
  }
  shown.reporter = deps.sys.lookupProfileBefore(ctx, shown.report.pubkey, lookupDeadline, false);
  return shown;
}

// Whether identity may see an event of a private room on this page: as a room member
// reads it, or as one with authority over its author, who must judge it.
bool mayShowRoomEvent(const WebDeps& deps, const std::string& identity, const nostr::Event& event,
                      const Room& room) {
  if (!room.isPrivate) return true;
  if (identity.empty()) return false;
  return room.isMember(identity) || isRoot(deps.moderator, identity) ||
         hasAuthorityOverEvent(deps.moderator, identity, event);
}

Element entry(const WebDeps& deps, const std::string& identity, const Shown& shown) {
  Element reported("div");
  if (shown.subject.event) {
    const nostr::Event& event = *shown.subject.event;
    const std::string roomId = roomIdOf(event);
    std::shared_ptr<const Room> room = deps.rooms && !roomId.empty() ? deps.rooms->find(roomId) : nullptr;
    reported.text("event reported: ");
    if (!roomId.empty())
      reported.add(Element("div").text("in the room ").add(Element("span").cls("font-semibold").text(roomId)));
    if (room && !mayShowRoomEvent(deps, identity, event, *room))
      reported.add(Element("div").cls("text-gray-600").text("a private room's event, shown to its members"));
    else
      reported.add(Element("div").cls("text-mono").text(nostr::eventToJson(event)));
  } else {
    reported.text("profile reported: ");
    reported.add(userNameComponent(deps.settings, shown.member));
  }
  Element e("div");
  e.add(Element("div").cls("font-lg").add(Element("span").cls("font-semibold").text(shown.subject.type)).text(" report"));
  e.add(Element("div").text("by ").add(userNameComponent(deps.settings, shown.reporter)));
  e.add(Element("div").cls("p-3").text(shown.report.content));
  e.add(std::move(reported));
  return e;
}

std::string reportVals(const nostr::Event& report) {
  std::string vals = "{\"report\": ";
  nostr::appendWireString(vals, report.id);
  return vals + "}";
}

Element actionButton(const std::string& action, const nostr::Event& report, const std::string& label) {
  Element b("button");
  b.attr("hx-post", action)
      .attr("hx-trigger", "click")
      .attr("hx-target", "#reports")
      .attr("hx-vals", reportVals(report))
      .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300 px-2 "
           "bg-white hover:bg-gray-50")
      .text(label);
  return b;
}

// The actions identity may take on the report, in a div; nullopt when none.
std::optional<Element> actions(const WebDeps& deps, const std::string& identity, const Shown& shown) {
  const Moderator& m = deps.moderator;
  if (!hasAuthorityOverReport(m, identity, shown.subject)) return std::nullopt;
  Element div("div");
  div.cls("flex gap-2 py-2");
  if (shown.subject.event && hasAuthorityOverEvent(m, identity, *shown.subject.event))
    div.add(actionButton("/reports/delete-event", shown.report, "delete the event"));
  if (mayRemoveReported(m, identity, shown.subject)) {
    Element remove = removeButtonComponent("/reports/remove-member", "#reports", reportVals(shown.report),
                                           "remove the member");
    div.add(std::move(remove));
  }
  div.add(actionButton("/reports/dismiss", shown.report, "dismiss"));
  return div;
}

}  // namespace

util::Result<std::unique_ptr<nostr::EventStream>> queryReports(const WebDeps& deps, const util::Context& ctx) {
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{kReportKindNip56, kReportKindLabel};
  filter.limit = kReportsPerPage;
  return deps.db.QueryEvents(ctx, filter);
}

namespace {

// The entries for identity, and whether any carries actions.
std::vector<Element> reportEntries(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                                   nostr::EventStream& reports, bool& moderating) {
  // Read the stream whole first: the lookups and deletions below then never run inside
  // the stream's read transaction.
  std::vector<nostr::Event> events;
  for (nostr::Event ev; reports.next(ev);) events.push_back(std::move(ev));

  // Names wait on the network for one budget in all, not one per report.
  const auto lookupDeadline = std::chrono::steady_clock::now() + kPageLookupBudget;
  std::vector<Element> entries;
  moderating = false;
  for (nostr::Event& report : events) {
    if (ctx.done()) break;  // nobody is waiting for the page any more
    std::optional<Shown> shown = gather(deps, ctx, lookupDeadline, std::move(report));
    if (!shown) continue;
    Element e = entry(deps, identity, *shown);
    if (auto a = actions(deps, identity, *shown)) {
      e.add(std::move(*a));
      moderating = true;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Element reportListComponent(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                            nostr::EventStream& reports) {
  bool moderating = false;
  std::vector<Element> entries = reportEntries(deps, ctx, identity, reports, moderating);
  Element list("div");
  if (moderating) list.attr("id", "reports");
  for (Element& e : entries) list.add(std::move(e));
  return list;
}

std::string reportListAnswer(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                             nostr::EventStream& reports, const std::string& notice) {
  bool moderating = false;
  std::vector<Element> entries = reportEntries(deps, ctx, identity, reports, moderating);
  std::string out;
  if (!notice.empty()) Element("p").cls("p-2 text-sm text-gray-600").text(notice).renderTo(out);
  for (const Element& e : entries) e.renderTo(out);
  return out;
}

}  // namespace tiervale::app
