/*
 * Wraps the relay's rules so that their answers depend on whether an event's author is a member.
 * The report wrapper runs the given rule first and alters only certain refusals; the deletion rule
 * just answers whether to conceal. Both look the author up on each call, so a change of membership
 * counts from the next event.
 */
#include "app/policy/outsider_answers.h"

#include <utility>

#include "app/policy/relay_policy.h"
#include "nostr/event.h"

namespace tiervale::app {

relay::EventRule concealReportTargetsFromOutsiders(relay::EventRule reportRule,
                                                   const Whitelist& whitelist,
                                                   const util::Logger& log) {
  return [rule = std::move(reportRule), &whitelist, &log](const util::Context& ctx,
                                                          const nostr::Event& event) {
    relay::RuleResult r = rule(ctx, event);
    // The refusal is recognised by its message, so the wrapped rule must return these constants
    // unaltered.
    bool aboutTarget = r.message == kUnknownReportEvent || r.message == kUnknownReportKey;
    if (!r.reject || !aboutTarget || whitelist.isPublicKeyInWhitelist(event.pubkey)) return r;
    log.debug("report from an outsider not stored", {{"id", event.id}, {"reason", r.message}});
    // reject stays true, so the report is still not stored; concealed changes only how the refusal
    // is answered.
    r.concealed = true;
    return r;
  };
}

relay::DeletionRule concealDeletionTargetsFromOutsiders(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& request) {
    return !whitelist.isPublicKeyInWhitelist(request.pubkey);
  };
}

}  // namespace tiervale::app
