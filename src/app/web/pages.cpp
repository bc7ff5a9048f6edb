#include "app/web/pages.h"

#include "app/web/member_frame.h"
#include "app/web/report_list.h"
#include "nostr/nip19.h"

namespace tiervale::app {

using util::html::Element;

namespace {

constexpr const char* kProjectHome = "https://github.com/tiervale/tiervale";

// The visitor's login link: a click has the browser's signer sign a login event for the
// domain, kept as the cookie nip98 (on "/" and "/reports" that cookie is the site's), and
// reloads so the server sees it.
std::string loginScript(const std::string& domain) {
  return "\non click if my innerText is equal to \"login\" get window.nostr.signEvent({created_at: "
         "Math.round(Date.now()/1000), kind: 27235, tags: [['domain', \"" +
         domain +
         "\"]], content: ''}) then get JSON.stringify(it) then set cookies['nip98'] to it "
         "otherwise call cookies.clear('nip98') end then call location.reload()\n\n"
         "on load set my innerText to \"login\"";
}

Element script(const std::string& src) {
  Element e("script");
  e.attr("type", "text/javascript").attr("src", src);
  return e;
}

}  // namespace

Element menuLink(const char* href, const char* label) {
  Element a("a");
  a.attr("href", href)
      .attr("hx-boost", "true")
      .attr("hx-target", "main")
      .attr("hx-select", "main")
      .cls(kMenuLinkClasses)
      .text(label);
  return a;
}

Element pageHead(const Settings& s) {
  Element h("head");
  h.add(Element("meta").attr("charset", "utf-8"));
  h.add(Element("meta").attr("name", "viewport").attr("content", "width=device-width, initial-scale=1"));
  h.add(Element("title").text(s.RelayName));
  h.add(script(s.TailwindUrl));
  h.add(script(s.HtmxUrl));
  h.add(script(s.HyperscriptUrl));
  return h;
}

namespace {

Element nav(const Settings& s) {
  Element n("nav");
  n.cls("flex flex-1 items-center justify-center");
  n.add(menuLink("/", "invite tree"));
  n.add(menuLink("/reports", "reports"));
  n.add(Element("a").attr("href", "#").attr("_", loginScript(s.Domain)).cls(kMenuLinkClasses));
  return n;
}

}  // namespace

Element pageHeader(const Settings& s) {
  Element header("div");
  header.cls("mx-auto my-6 text-center");
  header.add(Element("h1").cls("font-bold text-2xl").text(s.RelayName));
  header.add(Element("p").cls("text-lg").text(s.RelayDescription));
  return header;
}

Element pageFooter() {
  Element p("p");
  p.cls("text-end my-4 text-sm").text("powered by ");
  p.add(Element("a")
            .attr("href", kProjectHome)
            .cls("hover:underline cursor-pointer text-blue-500")
            .text("tiervale"));
  return p;
}

namespace {

}  // namespace

std::string contentSecurityPolicy(const Settings& s) {
  std::string scripts = "'self'";
  for (const std::string* url : {&s.TailwindUrl, &s.HtmxUrl, &s.HyperscriptUrl}) {
    // An address without a scheme is already covered by 'self'.
    if (url->find("://") == std::string::npos) continue;  // a path on this origin
    // A policy source cannot carry a query or fragment, so an address ending in "htmx.js?v=2" is
    // listed as ending in "htmx.js". Cutting first means that odd characters in the query do not
    // cost the script its place.
    std::string source = url->substr(0, url->find_first_of("?#"));
    // Inside the policy a space would begin another source, a semicolon another directive and a
    // comma another policy, so one bad address could change the rules for the whole page.
    if (source.find_first_of(" \t\r\n;,'\"") != std::string::npos) continue;
    scripts += " " + source;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

std::string baseHTML(const Settings& s, Element content) {
  Element body("body");
  body.cls("my-6 mx-auto max-w-min min-w-96");
  body.add(pageHeader(s));
  body.add(nav(s));
  body.add(Element("main").cls("m-4").add(std::move(content)));
  body.add(pageFooter());

  Element html("html");
  html.add(pageHead(s));
  html.add(std::move(body));
  return util::html::document(html);
}

Element visitorTreePageHTML(const WebDeps& deps, const util::Context& ctx) {
  Element page("div");
  if (deps.whitelist.isMirror()) {
    page.add(Element("p").attr("id", "replica-note").cls("p-2 text-sm text-gray-600").text(
        "This relay is a read replica: its members are those of the primary, listed here flat. " +
        deps.whitelist.replicaRefusal().message() + "; invite and remove members there."));
  } else {
    page.add(Element("div"));  // where a member's invite form stands
  }
  page.add(Element("div").attr("id", "tree").cls("mt-3").add(inviteTreeFromRoot(deps, ctx, "")));
  return page;
}

Element membersOnlyPageHTML() {
  return Element("p").cls("p-4").text(
      "This relay is for members only: log in as a member to see this page.");
}

Element outsiderPageHTML(const std::string& identity) {
  Element div("div");
  div.attr("id", "outsider").cls("p-4 space-y-2");
  div.add(Element("p").text("This relay is for members only, and the key you are logged in with is not a member:"));
  div.add(Element("p").cls("font-mono text-sm break-all").text(nostr::encodeNpub(identity).value_or(identity)));
  div.add(Element("p").text("To join, ask a member for an invite link and open it; or log out and log in "
                            "with a member's key."));
  return div;
}

std::string reportsPageHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                            nostr::EventStream& reports) {
  Element page("div");
  page.add(Element("h1").cls("text-xl p-4").text("reports received"));
  if (!identity.empty() && deps.whitelist.isMirror()) page.add(replicaNote(deps.whitelist));
  bool withActions = false;
  page.add(reportListComponent(deps, ctx, identity, reports, &withActions));
  if (withActions) page.add(removalDialog("/reports/remove-member", "report", "#reports"));
  return pageFrameHTML(deps, ctx, identity, std::move(page));
}

}  // namespace tiervale::app
