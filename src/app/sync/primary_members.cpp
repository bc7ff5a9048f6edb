#include "app/sync/primary_members.h"

#include <optional>

#include "app/membership/membership_events.h"
#include "client/info_fetch.h"

namespace tiervale::app {

namespace {

constexpr std::chrono::seconds kFetchTimeout{20};

}  // namespace

util::Result<std::string> fetchPrimarySelf(boost::asio::ssl::context* tls, const util::Context& ctx,
                                           const std::string& url) {
  util::Result<std::string> document = client::fetchInfoDocument(ctx, url, tls, kFetchTimeout);
  if (!document.ok()) return util::Status::wrap("information document", document.status());
  std::string self = client::infoSelf(*document);
  if (self.empty()) return util::Status::error("the primary's information document names no relay key (self)");
  return self;
}

util::Result<PrimaryMembers> fetchPrimaryMembers(client::Pool& pool, const util::Context& ctx,
                                                 const std::string& url, const std::string& self) {
  // Every list the primary answers with is looked at, not only its own key's, so that a
  // list in another key's name is seen and named in the log.
  nostr::Filter lists;
  lists.kinds = std::vector<int64_t>{kMemberListKind};
  lists.limit = 10;
  util::Context fetchCtx = util::Context::withTimeout(ctx, kFetchTimeout);
  auto sub = pool.subscribe(fetchCtx, {url}, {std::move(lists)});
  std::optional<nostr::Event> newest;
  std::string foreign;
  // The subscription has checked each event's id and signature.
  for (nostr::Event event; sub->next(event);) {
    if (event.pubkey != self) {
      if (foreign.empty()) foreign = event.pubkey;
      continue;
    }
    if (!newest || event.created_at > newest->created_at) newest = std::move(event);
  }
  if (ctx.done()) return util::Status::error("stopped");
  if (!newest) {
    if (!foreign.empty())
      return util::Status::error("member list signed by " + foreign + ", not by the primary's key " + self);
    if (std::string why = sub->failure(); !why.empty())
      return util::Status::error("the primary's member list could not be read: " + why);
    if (fetchCtx.done())
      return util::Status::error("the primary's member list could not be read: no answer within 20 s");
    return util::Status::error("the primary sent no member list");
  }
  PrimaryMembers out;
  for (const std::vector<std::string>& tag : newest->tags)
    if (tag.size() >= 2 && tag[0] == "member") out.members.push_back(tag[1]);
  out.listedAt = newest->created_at;
  return out;
}

}  // namespace tiervale::app
