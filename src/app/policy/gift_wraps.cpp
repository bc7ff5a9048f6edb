#include "app/policy/gift_wraps.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "nostr/json_write.h"
#include "relay/limits/address_key.h"
#include "util/keyed_rate_limiter.h"

namespace tiervale::app {
namespace {

relay::RuleResult admit() { return {}; }
relay::RuleResult reject(std::string_view message) { return {true, std::string(message)}; }

bool isGiftWrap(const nostr::Event& event) { return event.kind == kGiftWrapKind; }

// The recipients' counts of stored wraps, as limitInbox keeps them.
class InboxCounts {
 public:
  using Clock = std::chrono::steady_clock;

  InboxCounts(notehold::LMDBBackend& db, int64_t most) : db_(db), most_(most) {}

  // Whether recipient may take one more wrap; counts it when so.
  bool take(const std::string& recipient) {
    {
      std::lock_guard lock(mu_);
      auto it = counts_.find(recipient);
      if (it != counts_.end()) {
        Count& c = it->second;
        if (c.wraps < most_) return ++c.wraps, true;
        if (Clock::now() < c.fullUntil) return false;
      }
    }
    // Read outside the lock: it may take a while, and other recipients go on meanwhile.
    std::optional<int64_t> stored = countStored(recipient);
    if (!stored) return false;  // the bound holds whatever the store does
    std::lock_guard lock(mu_);
    Count& c = counts_[recipient];
    c.wraps = *stored;
    if (*stored >= most_) {
      c.fullUntil = Clock::now() + std::chrono::seconds(10);
      return false;
    }
    ++c.wraps;
    return true;
  }

 private:
  struct Count {
    int64_t wraps = 0;           // stored, as last read, and admitted since
    Clock::time_point fullUntil;  // a full inbox is believed until then
  };

  // The stored wraps of recipient, up to most_; nullopt when the store cannot be read.
  // Read whole whatever becomes of the sender's connection meanwhile: a count cut short
  // would be too low.
  std::optional<int64_t> countStored(const std::string& recipient) {
    nostr::Filter inbox;
    inbox.kinds = std::vector<int64_t>{kGiftWrapKind};
    inbox.tags["p"] = {recipient};
    inbox.limit = most_;
    auto stream = db_.QueryAllEvents(util::Context::background(), inbox);
    if (!stream.ok()) return std::nullopt;
    int64_t n = 0;
    for (nostr::negentropy::Item item; n < most_ && (*stream)->nextItem(item);) ++n;
    return n;
  }

  notehold::LMDBBackend& db_;
  const int64_t most_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;  // guarded by mu_; members only
};

// A filter for wraps alone asks for the reader's inbox; one of several kinds is left to
// the audience.
relay::RuleResult narrowedToOwnInbox(nostr::Filter& filter, const std::string& key) {
  if (!std::all_of(filter.kinds->begin(), filter.kinds->end(), isGiftWrapKind)) return admit();
  auto p = filter.tags.find("p");
  if (p == filter.tags.end()) {
    filter.tags["p"] = {key};
    return admit();
  }
  // Another key's inbox is answered as an empty one.
  if (std::find(p->second.begin(), p->second.end(), key) == p->second.end()) filter.limit = -1;
  else p->second = {key};
  return admit();
}

}  // namespace

bool isGiftWrapKind(int64_t kind) { return (static_cast<uint64_t>(kind) & 0xffff) == kGiftWrapKind; }

std::optional<std::string> wrapRecipient(const nostr::Event& wrap) {
  const nostr::Tag* recipient = nullptr;
  for (const nostr::Tag& tag : wrap.tags) {
    if (tag.size() < 2 || tag[0] != "p") continue;
    if (recipient) return std::nullopt;
    recipient = &tag;
  }
  if (!recipient) return std::nullopt;
  return (*recipient)[1];
}

relay::EventRule admitGiftWrapsForMembers(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& event) {
    if (!isGiftWrap(event)) return admit();
    size_t recipients = std::count_if(event.tags.begin(), event.tags.end(),
                                      [](const nostr::Tag& t) { return t.size() >= 2 && t[0] == "p"; });
    if (recipients == 0) return reject(kWrapNoRecipient);
    if (recipients > 1) return reject(kWrapSeveralRecipients);
    if (!whitelist.isPublicKeyInWhitelist(*wrapRecipient(event))) return reject(kWrapNotForMember);
    if (nostr::eventToJson(event).size() > kMaxGiftWrapBytes) return reject(kWrapTooLarge);
    return admit();
  };
}

relay::EventRule limitInbox(notehold::LMDBBackend& db, int64_t maxWraps) {
  if (maxWraps <= 0) return [](const util::Context&, const nostr::Event&) { return admit(); };
  auto counts = std::make_shared<InboxCounts>(db, maxWraps);
  return [counts](const util::Context&, const nostr::Event& event) {
    if (!isGiftWrap(event)) return admit();
    std::optional<std::string> recipient = wrapRecipient(event);
    if (!recipient || counts->take(*recipient)) return admit();
    return reject(kInboxFull);
  };
}

relay::EventRateRule rateGiftWraps(double perSecond, double burst) {
  if (perSecond <= 0)
    return [](const nostr::Event&, const std::string&) { return std::optional<relay::RuleResult>(); };
  // Room for many addresses; a bucket that has refilled is forgotten first.
  auto limiter = std::make_shared<util::KeyedRateLimiter>(perSecond, std::max(burst, 1.0), 100000);
  return [limiter](const nostr::Event& event, const std::string& address) -> std::optional<relay::RuleResult> {
    if (!isGiftWrap(event)) return std::nullopt;
    if (limiter->take(relay::addressKey(address))) return admit();
    return reject(kWrapRate);
  };
}

relay::EventAudience giftWrapAudience(const MemberReaders& readers, const Whitelist& whitelist) {
  return {
      isGiftWrap,
      [&readers, &whitelist](const nostr::Event& wrap, const std::string& key) {
        if (key.empty()) return false;
        std::optional<std::string> recipient = wrapRecipient(wrap);
        if (!recipient || !whitelist.isPublicKeyInWhitelist(*recipient)) return false;
        return *recipient == key || readers.isReplicaKey(key);
      },
      {kGiftWrapKind},
  };
}

relay::ReaderFilterRule narrowWrapsToReader(const MemberReaders& readers) {
  return [&readers](const util::Context&, nostr::Filter& filter, const std::string& key) {
    if (!filter.kinds || std::none_of(filter.kinds->begin(), filter.kinds->end(), isGiftWrapKind))
      return admit();
    if (key.empty()) return reject(kWrapsNeedAuth);
    if (readers.isReplicaKey(key)) return admit();
    return narrowedToOwnInbox(filter, key);
  };
}

relay::DeletionTargetRule deleteOwnInboxWraps(const Whitelist& whitelist) {
  return [&whitelist](const util::Context&, const nostr::Event& request, const nostr::Event& target) {
    return isGiftWrap(target) && wrapRecipient(target) == request.pubkey &&
           whitelist.isPublicKeyInWhitelist(request.pubkey);
  };
}

void installGiftWraps(relay::RelayConfig& config, const Whitelist& whitelist, const MemberReaders& readers,
                      notehold::LMDBBackend& db, const GiftWrapBounds& bounds) {
  config.rateEventInstead.push_back(rateGiftWraps(bounds.perSecond, bounds.burst));
  config.rejectEvent.push_back(admitGiftWrapsForMembers(whitelist));
  config.rejectEvent.push_back(limitInbox(db, bounds.maxInboxWraps));
  config.eventAudience.push_back(giftWrapAudience(readers, whitelist));
  config.narrowFilterForReader.push_back(narrowWrapsToReader(readers));
  config.deleteOthersEvent.push_back(deleteOwnInboxWraps(whitelist));
  std::vector<int>& nips = config.info.supportedNips;
  nips.insert(nips.end(), {17, 59});
  std::sort(nips.begin(), nips.end());
}

}  // namespace tiervale::app
