// What waits for a moderator: the reported events it has authority over, newest report
// first, as the management API's listeventsneedingmoderation lists them.
//
// Thread-safety: any number of calls at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/moderation/authority.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::app {

// The newest reports looked at for one list.
inline constexpr int64_t kReportsConsidered = 500;

struct ReportedEvent {
  std::string id;      // the reported event's id
  std::string reason;  // the newest report's type and text: "spam: buy now", or the text alone
};

// The stored events named by the newest kReportsConsidered reports (kinds 1984 and 1985)
// over which identity has authority (report_actions.h), each once, in the order of their
// newest report. Reports naming a member or an event no longer stored are left out.
// Errors: the store's.
util::Result<std::vector<ReportedEvent>> eventsNeedingModeration(const Moderator& m, const util::Context& ctx,
                                                                 const std::string& identity);

}  // namespace tiervale::app
