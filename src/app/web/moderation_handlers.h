// The moderation actions of the reports page, each an htmx POST naming a report by its id
// (form field "report") and answered with the re-rendered report list for the visitor
// (app/web/report_list.h), headed by what the action did. They read the identity from the
// login cookie as the tree's actions do, and registerWebRoutes refuses cross-site requests
// to them as it does the tree's. Failures: 403 "<prefix>not allowed: ..." without
// authority, 404 "<prefix>no such report" for a report gone meanwhile, 500 with the
// error's text otherwise; nothing is changed by a refused action.
//
// Thread-safety: as every handler (app/web/handler.h).
#pragma once

#include "app/moderation/member_events.h"
#include "app/web/components.h"
#include "relay/http/http.h"

namespace tiervale::app {

// Bans and deletes the reported event, then deletes the report ("failed to delete the
// event: ").
relay::HttpResponse deleteReportedEventHandler(const WebDeps& deps, const relay::HttpRequest& request);
// Removes the reported member (or the reported event's author) with its subtree, and with
// the field "delete-events" every event of the removed keys ("failed to remove the member: ").
relay::HttpResponse removeReportedMemberHandler(const WebDeps& deps, const relay::HttpRequest& request);
// Deletes the report ("failed to dismiss the report: ").
relay::HttpResponse dismissReportHandler(const WebDeps& deps, const relay::HttpRequest& request);

// What a removal did, as the answers say it: "removed 3 members, deleted 2000 events".
std::string removalNotice(const MemberRemoval& removal, bool deleteEvents);

}  // namespace tiervale::app
