// Under members-only reading, what an outsider can learn from the answers to what it
// publishes. An outsider is the author of an event who is not a member, whatever key its
// connection authenticated as; it may not read, so its reports and deletion requests
// must not tell it either which event ids are stored or which keys are members. Under
// public reading none of this is installed: anyone may read there anyway.
//
// Thread-safety: the rules may be called from many threads at once; the Whitelist and the
// Logger must outlive them.
#pragma once

#include "app/membership/whitelist.h"
#include "relay/relay_config.h"
#include "util/logger.h"

namespace tiervale::app {

// The report rule, except that an outsider's report it refuses for its target (an event
// not stored, a key not a member: kUnknownReportEvent, kUnknownReportKey) is concealed:
// answered OK true, neither stored nor broadcast, counted as "concealed" and logged at
// debug level. Members, and every other refusal, get the rule's answer.
relay::EventRule concealReportTargetsFromOutsiders(relay::EventRule reportRule,
                                                   const Whitelist& whitelist,
                                                   const util::Logger& log);

// A deletion request by an outsider passes over the events of other authors it names as
// it passes over ids that are not stored; its own events are deleted.
relay::DeletionRule concealDeletionTargetsFromOutsiders(const Whitelist& whitelist);

}  // namespace tiervale::app
