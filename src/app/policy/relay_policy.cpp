#include "app/policy/relay_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/moderation/report_actions.h"
#include "app/policy/gift_wraps.h"
#include "app/policy/outsider_answers.h"
#include "app/policy/reserved_kinds.h"
#include "nostr/event.h"
#include "nostr/kinds.h"
#include "relay/limits/address_key.h"
#include "util/keyed_rate_limiter.h"

namespace tiervale::app {

const std::vector<uint16_t> supportedKinds = {
    0,     1,     3,     5,     6,     8,     16,    1059,  1063,  1984,  1985,  9735,
    10000, 10001, 10002, 10003, 10004, 10005, 10006, 10007, 10015, 10030, 10050, 30000,
    30002, 30003, 30004, 30008, 30009, 30015, 30030, 30078, 30311, 31922, 31923, 31924,
    31925,
};

// The sort must come before unique, which removes only neighbouring duplicates. Extra kinds {1, 9}
// give two 1s side by side, of which one stays, and a 9 between 8 and 16.
std::vector<uint16_t> admittedKinds(const std::vector<uint16_t>& extra) {
  std::vector<uint16_t> kinds = supportedKinds;
  kinds.insert(kinds.end(), extra.begin(), extra.end());
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

std::vector<uint16_t> servedKinds(const std::vector<uint16_t>& kinds) {
  std::vector<uint16_t> served = kinds;
  // The relay's own membership events, and the room events that reach the store only
  // through the rooms' answer (moderation, and the relay's state of each room).
  served.insert(served.end(), {8000, 8001, 9000, 9001, 9002, 9005, 9007, 9008, 9009, 39000, 39001, 39002, 39003});
  std::sort(served.begin(), served.end());
  served.erase(std::unique(served.begin(), served.end()), served.end());
  return served;
}

namespace {

// A default RuleResult means the event passes; reject sets its first member to true and adds the
// text.
relay::RuleResult admit() { return {}; }
relay::RuleResult reject(std::string message) { return {true, std::move(message)}; }

// Filters are dropped, not refused: the relay makes no query for a negative limit.
void drop(nostr::Filter& filter) { filter.limit = -1; }

// Without that bound the cast would wrap: 65537 would turn into 1 and be found.
bool contains(const std::vector<uint16_t>& sorted, int64_t kind) {
  // Kinds have 16 bits in the table; the caller has bounded or reduced the value.
  return std::binary_search(sorted.begin(), sorted.end(), static_cast<uint16_t>(kind));
}

// The emptiness test comes first because tag[0] does not exist in an empty tag.
bool indexable(const nostr::Tag& tag) { return !tag.empty() && tag[0].size() == 1; }

}  // namespace

// The bound is inclusive: with limit 100 a value of 100 bytes passes and one of 101 is refused.
// The test for a second element has to precede the read of tag[1].
relay::EventRule rejectLargeTags(size_t limit) {
  return [limit](const util::Context&, const nostr::Event& event) {
    for (const nostr::Tag& tag : event.tags)
      if (tag.size() > 1 && tag[0].size() == 1 && tag[1].size() > limit)
        return reject("event contains too large tags");
    return admit();
  };
}

relay::EventRule rejectTooManyIndexableTags(size_t limit, std::vector<int64_t> ignoreKinds,
                                            std::vector<int64_t> onlyKinds) {
  // Both lists are sorted once here because the rule searches them by bisection for each event.
  std::sort(ignoreKinds.begin(), ignoreKinds.end());
  std::sort(onlyKinds.begin(), onlyKinds.end());
  return [limit, ignore = std::move(ignoreKinds), only = std::move(onlyKinds)](
             const util::Context&, const nostr::Event& event) {
    // A list in only settles the matter alone; ignore is consulted just when only is empty.
    bool applies = only.empty() ? !std::binary_search(ignore.begin(), ignore.end(), event.kind)
                                : std::binary_search(only.begin(), only.end(), event.kind);
    if (!applies) return admit();
    size_t count = 0;
    // The count rises only for indexable tags, and the loop stops at the first one over the limit:
    // with limit 8, the ninth refuses the event.
    for (const nostr::Tag& tag : event.tags)
      if (indexable(tag) && ++count > limit) return reject("too many indexable tags");
    return admit();
  };
}

// The table must not be empty, since front and back are read when the rule is built. The range
// test comes before contains so that the 16-bit cast there cannot wrap: with supportedKinds, 65537
// is above 31925 and is refused before any cast, and a negative kind is below the smallest.
relay::EventRule rejectUnsupportedKinds(const std::vector<uint16_t>& kinds) {
  const int64_t smallest = kinds.front();
  const int64_t largest = kinds.back();
  return [kinds, smallest, largest](const util::Context&, const nostr::Event& event) {
    if (event.kind < smallest || event.kind > largest || !contains(kinds, event.kind))
      return reject("event kind not allowed");
    return admit();
  };
}

relay::EventRule rejectEventsFromUsersNotInWhitelist(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& event) {
    // A gift wrap's author is a one-time key; its recipient decides (gift_wraps.h).
    if (isReportKind(event.kind) || event.kind == kGiftWrapKind || whitelist.isPublicKeyInWhitelist(event.pubkey))
      return admit();
    return reject("not authorized");
  };
}

relay::EventRule validateAndFilterReports(const Whitelist& whitelist,
                                          notehold::RelayWrapper store) {
  return [&whitelist, store](const util::Context& ctx, const nostr::Event& event) {
    if (!isReportKind(event.kind)) return admit();
    // An "e" tag decides alone: a report that names both an event and a key is judged by the
    // event, and its "p" tag is not looked at.
    if (const nostr::Tag* e = nostr::firstTag(event, "e")) {
      nostr::Filter byId;
      byId.ids = std::vector<std::string>{(*e)[1]};
      // The captured wrapper is const inside this lambda, so the query is made through a local
      // copy.
      notehold::RelayWrapper wrapper = store;
      // A failed lookup (an id the planner refuses, a connection gone) finds nothing.
      auto found = wrapper.QuerySync(ctx, byId);
      if (!found.ok() || found->empty())
        return reject(std::string(kUnknownReportEvent));
      return admit();
    }
    const nostr::Tag* p = nostr::firstTag(event, "p");
    if (p == nullptr) return reject("invalid report");
    if (!whitelist.isPublicKeyInWhitelist((*p)[1]))
      return reject(std::string(kUnknownReportKey));
    return admit();
  };
}

// Size is tested before membership, so a report within both bounds never needs the membership
// lookup. Exactly 4096 bytes with 8 tags still passes; a member's report passes at any size.
relay::EventRule rejectLargeOutsiderReports(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& event) {
    if (!isReportKind(event.kind)) return admit();
    if (event.content.size() <= kOutsiderReportContentBytes && event.tags.size() <= kOutsiderReportTags)
      return admit();
    if (whitelist.isPublicKeyInWhitelist(event.pubkey)) return admit();
    return reject(fmt::format("blocked: a report from outside the community may carry at most {} "
                              "bytes of content and {} tags",
                              kOutsiderReportContentBytes, kOutsiderReportTags));
  };
}

relay::SenderRule limitOutsiderReports(const Whitelist& whitelist, int64_t perHour) {
  // A negative setting also turns the bound off, and no limiter is created.
  if (perHour <= 0)
    return [](const util::Context&, const nostr::Event&, const std::string&) { return admit(); };
  // Room for many addresses; a bucket that has refilled is forgotten first.
  auto limiter = std::make_shared<util::KeyedRateLimiter>(static_cast<double>(perHour) / 3600,
                                                           static_cast<double>(perHour), 100000);
  // The limiter is held by shared_ptr so that copies of the rule draw on the same buckets. With
  // perHour 60 a bucket holds 60 tokens and regains one a minute.
  return [&whitelist, limiter](const util::Context&, const nostr::Event& event,
                               const std::string& address) {
    bool counted = isReportKind(event.kind) || nostr::isDeletionKind(event.kind);
    if (!counted || whitelist.isPublicKeyInWhitelist(event.pubkey)) return admit();
    // The token is taken last, after members and uncounted kinds have left, so that their events
    // use up nothing from a shared address.
    if (limiter->take(relay::addressKey(address))) return admit();
    return reject("rate-limited: too many reports from your address, try again later");
  };
}

// True means withhold. Other kinds, and deletions by members, go out as usual.
relay::BroadcastRule withholdOutsidersDeletions(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& event) {
    return nostr::isDeletionKind(event.kind) && !whitelist.isPublicKeyInWhitelist(event.pubkey);
  };
}

// The kind is not tested here, unlike in withholdOutsidersDeletions, so the rule belongs only
// where deletion requests are being judged.
relay::DeletionRule storeOutsidersDeletionsOnlyWhenEffective(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& event) {
    return !whitelist.isPublicKeyInWhitelist(event.pubkey);
  };
}

relay::ReaderRule rejectReadersNotInWhitelist(const MemberReaders& readers) {
  return [&readers](const util::Context&, const std::string& authenticatedKey) {
    if (authenticatedKey.empty()) return reject("auth-required: this relay is for members only");
    if (!readers.readsAsMember(authenticatedKey))
      return reject("restricted: you are not a member of this relay");
    return admit();
  };
}

relay::FilterOverwrite keepOnlySupportedKinds(const std::vector<uint16_t>& kinds) {
  return [kinds](const util::Context&, nostr::Filter& filter) {
    if (!filter.kinds || filter.kinds->empty()) return;
    std::vector<int64_t> kept;
    for (int64_t kind : *filter.kinds)
      // The low 16 bits decide, as the store reads kinds; 65537 stays as kind 1 would.
      if (contains(kinds, static_cast<int64_t>(static_cast<uint64_t>(kind) & 0xffff)))
        kept.push_back(kind);
    // An empty list was let through above as no narrowing at all, so a filter that has lost every
    // kind is dropped and not handed on with an empty list.
    if (kept.empty()) return drop(filter);
    filter.kinds = std::move(kept);
  };
}

relay::FilterOverwrite removeAuthorsNotWhitelisted(const Whitelist& whitelist, std::string relaySelf) {
  return [&whitelist, self = std::move(relaySelf)](const util::Context&, nostr::Filter& filter) {
    if (!filter.authors || filter.authors->empty()) return;
    // A home feed asks for a follow list of hundreds, mostly outside the community: the
    // members among them are kept, each once, so the store makes at most one scan per
    // member whatever the list's length.
    std::vector<std::string> members;
    std::unordered_set<std::string_view> seen;
    for (const std::string& author : *filter.authors)
      if (seen.insert(author).second &&
          ((!self.empty() && author == self) || whitelist.isPublicKeyInWhitelist(author)))
        members.push_back(author);
    if (members.empty()) return drop(filter);
    filter.authors = std::move(members);
  };
}

relay::RuleResult rejectSearchQueries(const util::Context&, const nostr::Filter& filter) {
  if (!filter.search.empty()) return reject("search is not supported");
  return admit();
}

void installMembersOnlyReading(relay::RelayConfig& config, const MemberReaders& readers) {
  config.authOnConnect = true;
  config.rejectReader.push_back(rejectReadersNotInWhitelist(readers));
  config.info.authRequired = true;
}

void installPolicy(relay::RelayConfig& config, const Whitelist& whitelist,
                   notehold::RelayWrapper store, int64_t outsiderReportsPerHour,
                   const std::vector<uint16_t>& kinds, bool membersOnlyReading,
                   const util::Logger& log, const std::string& relaySelf) {
  // Ahead of the kind rule, so that no EXTRA_KINDS can admit them.
  config.rejectEvent.push_back(rejectReservedKinds(relaySelf));
  config.rejectEvent.push_back(rejectLargeTags(100));
  config.rejectEvent.push_back(rejectTooManyIndexableTags(8, {3, 10002}, {}));
  config.rejectEvent.push_back(rejectTooManyIndexableTags(1000, {}, {3, 10002}));
  config.rejectEvent.push_back(rejectUnsupportedKinds(kinds));
  config.rejectEvent.push_back(rejectEventsFromUsersNotInWhitelist(whitelist));
  config.rejectEvent.push_back(rejectLargeOutsiderReports(whitelist));
  relay::EventRule reports = validateAndFilterReports(whitelist, store);
  relay::SenderRule perAddress = limitOutsiderReports(whitelist, outsiderReportsPerHour);
  if (membersOnlyReading) {
    config.screenEventFromSender.push_back(std::move(perAddress));
    config.rejectEvent.push_back(concealReportTargetsFromOutsiders(std::move(reports), whitelist, log));
    config.concealDeletionTargets.push_back(concealDeletionTargetsFromOutsiders(whitelist));
  } else {
    config.rejectEvent.push_back(std::move(reports));
    config.rejectEventFromSender.push_back(std::move(perAddress));
  }

  config.overwriteFilter.push_back(keepOnlySupportedKinds(servedKinds(kinds)));
  config.overwriteFilter.push_back(removeAuthorsNotWhitelisted(whitelist, relaySelf));

  config.rejectFilter.push_back(rejectSearchQueries);

  config.withholdBroadcast.push_back(withholdOutsidersDeletions(whitelist));
  config.storeDeletionOnlyWhenEffective.push_back(storeOutsidersDeletionsOnlyWhenEffective(whitelist));
}

}  // namespace tiervale::app
