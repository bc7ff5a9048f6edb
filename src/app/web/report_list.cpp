#include "app/web/report_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "app/moderation/report_actions.h"
#include "app/rooms/room_rules.h"
#include "app/web/member_frame.h"
#include "app/web/reported_media.h"
#include "nostr/json_write.h"
#include "util/unix_time.h"

namespace tiervale::app {

using util::html::Element;

namespace {

// A report that stays on the page, with what it names.
struct Shown {
  nostr::Event report;
  ReportSubject subject;
  Profile member;    // a member report's member; for a logged-in viewer also an event's author
  Profile reporter;
};

// The report as it is shown, or nullopt when it is left out (deleted when stale).
std::optional<Shown> gather(const WebDeps& deps, const util::Context& ctx, bool readable,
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
    if (readable) shown.member = deps.sys.lookupProfileBefore(ctx, shown.subject.event->pubkey, lookupDeadline, true);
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

// The room of a reported event ("" for none), and whether identity may see the event: a
// private room's only its members, the root and those with authority over its author,
// who must judge it.
struct ReportedRoom {
  std::string id;
  bool shown = true;
};
ReportedRoom reportedRoom(const WebDeps& deps, const std::string& identity, const nostr::Event& event) {
  ReportedRoom out{roomIdOf(event)};
  std::shared_ptr<const Room> room = deps.rooms && !out.id.empty() ? deps.rooms->find(out.id) : nullptr;
  if (room && room->isPrivate)
    out.shown = !identity.empty() && (room->isMember(identity) || isRoot(deps.moderator, identity) ||
                                      hasAuthorityOverEvent(deps.moderator, identity, event));
  return out;
}

// "in the room <id>", and in place of the event when identity may not see it, a line
// saying so; nothing for an event in no room.
void addRoomLines(Element& to, const ReportedRoom& room) {
  if (room.id.empty()) return;
  to.add(Element("div").text("in the room ").add(Element("span").cls("font-semibold").text(room.id)));
  if (!room.shown) to.add(Element("div").cls("text-gray-600").text("a private room's event, shown to its members"));
}

// A visitor's entry, as the page always wrote it.
Element entry(const WebDeps& deps, const Shown& shown) {
  Element reported("div");
  if (shown.subject.event) {
    const ReportedRoom room = reportedRoom(deps, "", *shown.subject.event);
    reported.text("event reported: ");
    addRoomLines(reported, room);
    if (room.shown) reported.add(Element("div").cls("text-mono").text(nostr::eventToJson(*shown.subject.event)));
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

Element actionButton(const std::string& action, const nostr::Event& report, const std::string& label,
                     const std::string& name) {
  Element b("button");
  b.attr("type", "button")
      .attr("hx-post", action)
      .attr("hx-trigger", "click")
      .attr("hx-target", "#reports")
      .attr("hx-vals", reportVals(report))
      .attr("aria-label", name)
      .cls(kButtonClasses)
      .cls("px-2 bg-white hover:bg-gray-50")
      .text(label);
  return b;
}


std::string kindName(int64_t kind) {
  switch (kind) {
    case 0: return "a profile";
    case 1: return "a note";
    case 6: return "a repost";
    case 7: return "a reaction";
    case 1063: return "a file";
    case 30023: return "an article";
    default: return "an event";
  }
}

Element badge(const std::string& text) {
  Element b("span");
  b.cls("ml-2 rounded bg-red-100 px-1 text-xs font-normal").text(text);
  return b;
}

// The reports of one target (an event, or a member) shown together.
struct Group {
  std::string target;
  std::vector<Shown> reports;  // newest first
};

// The card of one target for a logged-in viewer: what was reported, readably (the raw
// event behind a toggle), each report with its reporter and reason, and the actions
// identity may take.
Element card(const WebDeps& deps, const std::string& identity, const Group& group, bool& moderating) {
  const Moderator& m = deps.moderator;
  const Shown& first = group.reports.front();
  const std::string who = profileLabel(first.member);
  Element c("article");
  c.cls("my-3 rounded-md border border-gray-300 p-3 break-words").attr("data-refusals", "true")
      .attr("data-target", group.target);
  size_t n = group.reports.size();
  std::string times = n == 1 ? "reported once" : fmt::format("reported {} times", n);
  if (const auto& ev = first.subject.event) {
    c.add(Element("h2").cls("font-semibold").text(kindName(ev->kind) + " by ")
              .add(userNameComponent(deps.settings, first.member, NameStyle::Cut)).add(badge(times)));
    c.add(Element("p").cls("text-sm text-gray-600").text(fmt::format("kind {}, {}", ev->kind, util::utcMinuteText(ev->created_at))));
    const ReportedRoom room = reportedRoom(deps, identity, *ev);
    addRoomLines(c, room);
    if (room.shown) {
      if (!ev->content.empty()) c.add(Element("p").cls("my-2 whitespace-pre-wrap").text(ev->content));
      c.add(Element("details").cls("my-2 text-xs")
                .add(Element("summary").cls("cursor-pointer text-gray-600").text("the raw event"))
                .add(Element("pre").cls("whitespace-pre-wrap break-all font-mono").text(nostr::eventToJson(*ev))));
      if (auto media = reportedMediaComponent(deps, identity, *ev)) c.add(std::move(*media));
    }
  } else {
    c.add(Element("h2").cls("font-semibold").text("the member ")
              .add(userNameComponent(deps.settings, first.member, NameStyle::Cut)).add(badge(times)));
  }
  Element list("ul");
  list.cls("my-2 space-y-1");
  const Shown* actedOn = nullptr;  // the report the target's actions name
  for (const Shown& r : group.reports) {
    Element li("li");
    li.cls("text-sm");
    li.add(Element("span").cls("font-semibold").text(r.subject.type.empty() ? "a" : r.subject.type))
        .text(" report by ").add(userNameComponent(deps.settings, r.reporter, NameStyle::Cut))
        .text(" on " + util::utcMinuteText(r.report.created_at));
    if (!r.report.content.empty()) li.add(Element("p").cls("ml-4 whitespace-pre-wrap").text(r.report.content));
    if (!deps.whitelist.isMirror() && hasAuthorityOverReport(m, identity, r.subject)) {
      li.add(actionButton("/reports/dismiss", r.report, "dismiss",
                          "dismiss the report by " + profileLabel(r.reporter)));
      if (!actedOn) actedOn = &r;
    }
    list.add(std::move(li));
  }
  c.add(std::move(list));
  if (actedOn) {
    moderating = true;
    Element actions("div");
    actions.cls("flex flex-wrap gap-2 py-2");
    if (actedOn->subject.event && hasAuthorityOverEvent(m, identity, *actedOn->subject.event))
      actions.add(actionButton("/reports/delete-event", actedOn->report, "delete the event",
                               "delete the event by " + who));
    if (mayRemoveReported(m, identity, actedOn->subject)) {
      const std::string key = reportedKey(actedOn->subject);
      Element opener = removalOpener(actedOn->report.id, removalQuestion(who, subtreeSize(deps.whitelist, key)),
                                     who, "remove " + who);
      opener.cls("max-w-full truncate");
      actions.add(std::move(opener));
    }
    c.add(std::move(actions));
  }
  c.add(refusalSlot());
  return c;
}

}  // namespace

util::Result<std::unique_ptr<nostr::EventStream>> queryReports(const WebDeps& deps, const util::Context& ctx) {
  nostr::Filter filter;
  filter.kinds = std::vector<int64_t>{kReportKindNip56, kReportKindLabel};
  filter.limit = kReportsPerPage;
  return deps.db.QueryEvents(ctx, filter);
}

namespace {

// The entries for identity, and whether any carries actions: a visitor's one per report,
// a logged-in viewer's one card per reported target.
std::vector<Element> reportEntries(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                                   nostr::EventStream& reports, bool& moderating) {
  // Read the stream whole first: the lookups and deletions below then never run inside
  // the stream's read transaction.
  std::vector<nostr::Event> events;
  for (nostr::Event ev; reports.next(ev);) events.push_back(std::move(ev));

  // Names wait on the network for one budget in all, not one per report.
  const auto lookupDeadline = std::chrono::steady_clock::now() + kPageLookupBudget;
  const bool readable = !identity.empty();
  std::vector<Element> entries;
  std::vector<Group> groups;
  moderating = false;
  for (nostr::Event& report : events) {
    if (ctx.done()) break;  // nobody is waiting for the page any more
    std::optional<Shown> shown = gather(deps, ctx, readable, lookupDeadline, std::move(report));
    if (!shown) continue;
    if (!readable) {
      entries.push_back(entry(deps, *shown));
      continue;
    }
    std::string target = shown->subject.eventId.empty() ? shown->subject.member : shown->subject.eventId;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.target == target; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{target, {}});
    g->reports.push_back(std::move(*shown));
  }
  for (const Group& g : groups) entries.push_back(card(deps, identity, g, moderating));
  return entries;
}

}  // namespace

Element reportListComponent(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                            nostr::EventStream& reports, bool* withActions) {
  bool moderating = false;
  std::vector<Element> entries = reportEntries(deps, ctx, identity, reports, moderating);
  if (withActions) *withActions = moderating;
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
  if (!notice.empty())
    Element("p").attr("id", "removal-notice").attr("tabindex", "-1").attr("role", "status")
        .cls("p-2 text-sm text-gray-600").text(notice).renderTo(out);
  for (const Element& e : entries) e.renderTo(out);
  return out;
}

}  // namespace tiervale::app
