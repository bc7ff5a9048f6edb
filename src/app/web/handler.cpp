#include "app/web/handler.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>

#include "app/web/assets.h"
#include "app/web/invite_links.h"
#include "app/web/join.h"
#include "app/web/login.h"
#include "app/web/member_frame.h"
#include "app/web/moderation_handlers.h"
#include "app/web/pages.h"
#include "app/web/report_list.h"
#include "app/web/tree_page.h"
#include "nostr/nip19.h"
#include "relay/http/form.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

// Ignores case. The lengths are compared first, since strncasecmp may read a.size() bytes of both.
// Two empty hosts do not count as the same.
bool sameHost(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Under members-only reading the pages are for logged-in members; others get the frame
// (with its login link) around a request to log in.
bool mayView(const WebDeps& deps, const std::string& identity) {
  // With MembersOnlyReading off, the membership is not consulted at all.
  return !deps.settings.MembersOnlyReading || deps.whitelist.isPublicKeyInWhitelist(identity);
}

relay::HttpResponse membersOnlyReply(const WebDeps& deps, const relay::HttpRequest& request,
                                     const std::string& identity) {
  if (identity.empty()) return relay::htmlReply(baseHTML(deps.settings, membersOnlyPageHTML()));
  return relay::htmlReply(memberFrameHTML(deps, request.ctx, identity, outsiderPageHTML(identity)));
}

// The tree list after a change, and the member count beside it (out of band).
std::string treeAnswer(const WebDeps& deps, const relay::HttpRequest& request, const std::string& identity,
                       const TreeNotice* notice) {
  std::string body = inviteTreeFromRoot(deps, request.ctx, identity, notice).render();
  util::html::Element count = memberCount(deps.whitelist);
  count.attr("hx-swap-oob", "true");
  count.renderTo(body);
  return body;
}

}  // namespace

bool isCrossSiteRequest(const relay::HttpRequest& request) {
  // The browser's own verdict comes first; otherwise Origin decides, when there is one.
  if (request.header("Sec-Fetch-Site") == "cross-site") return true;
  if (!request.hasHeader("Origin")) return false;
  std::string_view origin = request.header("Origin");
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return true;  // "null" or malformed
  std::string_view host = origin.substr(scheme + 3);
  // An Origin carries no path, so a slash after the scheme marks it as malformed.
  if (host.empty() || host.find('/') != std::string_view::npos) return true;
  return !sameHost(host, request.header("Host")) &&
         !sameHost(host, request.header("X-Forwarded-Host"));
}

relay::HttpResponse inviteTreeHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  if (!mayView(deps, identity)) return membersOnlyReply(deps, request, identity);
  if (identity.empty()) return relay::htmlReply(baseHTML(deps.settings, visitorTreePageHTML(deps, request.ctx)));
  return relay::htmlReply(memberFrameHTML(deps, request.ctx, identity, memberTreePageHTML(deps, request, identity)));
}

relay::HttpResponse addToWhitelistHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string inviter = getLoggedUser(request, deps.settings);
  std::string field = relay::formValue(request, "pubkey");
  std::string pubkey = nostr::decodeNpub(field).value_or(field);
  const Settings& s = deps.settings;
  // The quota is tested inside the add, before anything else and where no other
  // invitation can come between the test and the change.
  util::Status st = deps.actions.invite(inviter, pubkey, kDoorWeb);
  if (st.is(ErrQuotaUsedUp))
    return relay::errorReply(403, fmt::format("cannot invite more than {}", s.MaxInvitesPerPerson));
  if (!st.ok()) return relay::errorReply(500, "failed to add to whitelist: " + st.message());
  std::string body = treeAnswer(deps, request, inviter, nullptr);
  // The last invitation takes the form and the links away at once, with the reason.
  if (deps.actions.invitesLeft(inviter).value_or(1) <= 0) {
    util::html::Element controls = inviteControls(deps, request, inviter);
    controls.attr("hx-swap-oob", "true");
    controls.renderTo(body);
  }
  return relay::htmlReply(body);
}

relay::HttpResponse removeFromWhitelistHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string deleter = getLoggedUser(request, deps.settings);
  std::string target = relay::formValue(request, "pubkey");
  bool deleteEvents = !relay::formValue(request, kDeleteEventsField).empty();
  // A row on a page shown before the member was removed: gone already, not refused.
  if (util::isHex(target, 64) && !deps.whitelist.isPublicKeyInWhitelist(util::lowerHex(target)))
    return relay::errorReply(404, "failed to remove from whitelist: this key is no longer a member");
  TreeNotice notice = noticeAtRowOf(deps.whitelist, target);
  auto removal = removeMember(deps.moderator, deleter, target, deleteEvents);
  if (!removal.ok())
    return relay::errorReply(500, "failed to remove from whitelist: " + removal.status().message());
  notice.text = removalNotice(*removal, deleteEvents);
  return relay::htmlReply(treeAnswer(deps, request, deleter, &notice));
}

relay::HttpResponse reportsViewerHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  if (!mayView(deps, identity)) return membersOnlyReply(deps, request, identity);
  auto stream = queryReports(deps, request.ctx);
  if (!stream.ok()) return relay::errorReply(500, "failed to query reports: " + stream.status().message());
  return relay::htmlReply(reportsPageHTML(deps, request.ctx, identity, **stream));
}

void registerWebRoutes(relay::Router& router, WebDeps deps) {
  const std::string policy = contentSecurityPolicy(deps.settings);
  auto page = [deps, policy](auto handler) {
    return [deps, policy, handler](const relay::HttpRequest& request) {
      relay::HttpResponse r = handler(deps, request);
      bool html = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
        return h.first == "Content-Type" && h.second.starts_with("text/html");
      });
      if (html) {
        r.headers.emplace_back("Content-Security-Policy", policy);
        r.headers.emplace_back("X-Frame-Options", "DENY");
      }
      return r;
    };
  };
  auto crossSiteGuarded = [](auto handler) {
    return [handler](const WebDeps& deps, const relay::HttpRequest& request) {
      if (isCrossSiteRequest(request)) return relay::errorReply(403, "cross-site request refused");
      return handler(deps, request);
    };
  };
  // A read replica changes nothing itself: every action is the primary's.
  auto action = [page, crossSiteGuarded](auto handler) {
    return page(crossSiteGuarded([handler](const WebDeps& deps, const relay::HttpRequest& request) {
      if (deps.whitelist.isMirror()) return relay::errorReply(403, deps.whitelist.replicaRefusal().message());
      return handler(deps, request);
    }));
  };
  router.handle("/add-to-whitelist", action(addToWhitelistHandler));
  router.handle("/remove-from-whitelist", action(removeFromWhitelistHandler));
  router.handle("/invite-link", action(inviteLinkHandler));
  router.handle("/withdraw-invite-link", action(withdrawInviteLinkHandler));
  router.handle("/join", action(joinHandler));
  router.handle("/reports/delete-event", action(deleteReportedEventHandler));
  router.handle("/reports/remove-member", action(removeReportedMemberHandler));
  router.handle("/reports/dismiss", action(dismissReportHandler));
  router.handle("/reports", page(reportsViewerHandler));
  router.handle("/", page([](const WebDeps& deps, const relay::HttpRequest& request) {
    if (request.path.starts_with(kJoinPagePrefix)) return joinPageHandler(deps, request);
    return inviteTreeHandler(deps, request);
  }));
  registerAssetRoutes(router);
}

}  // namespace tiervale::app
