// The list of the reports page: the newest reports of both kinds, stale ones cleared, and
// for a member with authority over a report the actions it may take beside it.
//
// A visitor, or a member with authority over none of the reports shown, gets the list
// exactly as it was before moderation existed: a plain div of entries. Otherwise the list
// is the div with the id "reports" whose content the actions' answers replace, and each report the member has authority over ends with its actions:
//   delete the event      an event report whose event the member has authority over
//   remove the member     a member the member may remove (the reported one, or the
//                         reported event's author), with the box "and delete their events"
//   dismiss               every report it has authority over
//
// Thread-safety: as the components (app/web/components.h).
#pragma once

#include <string>

#include "app/web/components.h"
#include "nostr/event_stream.h"
#include "util/context.h"
#include "util/html.h"

namespace tiervale::app {

// The most reports one visit of the reports page considers.
inline constexpr int64_t kReportsPerPage = 52;

// The newest reports (kinds 1984 and 1985), at most kReportsPerPage. Errors: the store's.
util::Result<std::unique_ptr<nostr::EventStream>> queryReports(const WebDeps& deps, const util::Context& ctx);

// The list for identity, from the stream (read to its end). A report whose reported event
// is no longer stored, or whose reported key is no longer a member, is deleted from the
// store and left out; a report with neither an e nor a p tag is left out and kept; so is
// one whose event lookup fails; once ctx has ended nothing more is looked at.
// withActions, when given, tells whether any entry carries actions.
util::html::Element reportListComponent(const WebDeps& deps, const util::Context& ctx,
                                        const std::string& identity, nostr::EventStream& reports,
                                        bool* withActions = nullptr);
// The answer of an action: the list's content as above, headed by notice (what the
// action did) when it is not empty.
std::string reportListAnswer(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                             nostr::EventStream& reports, const std::string& notice);

}  // namespace tiervale::app
