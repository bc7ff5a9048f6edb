#include "app/web/pages.h"

#include "app/web/former_member.h"
#include "app/web/report_list.h"

namespace tiervale::app {

using util::html::Element;

namespace {

constexpr const char* kLinkClasses = "text-gray-600 hover:bg-gray-200 rounded-md px-3 py-2 font-medium";
constexpr const char* kProjectHome = "https://github.com/tiervale/tiervale";

// The hyperscript of the login/logout link: on a click while it reads "login", the
// browser's signer signs a login event for the domain, kept as the cookie nip98; any other
// click drops the cookie. Either way the page reloads so the server sees the change.
// It reads "logout" while the browser holds the cookie, but only for a visitor the server
// sees as logged in: an expired or refused login event reads "login", and a click then
// signs a fresh one in its place.
std::string loginScript(const std::string& domain, bool loggedIn) {
  return "\non click if my innerText is equal to \"login\" get window.nostr.signEvent({created_at: "
         "Math.round(Date.now()/1000), kind: 27235, tags: [['domain', \"" +
         domain +
         "\"]], content: ''}) then get JSON.stringify(it) then set cookies['nip98'] to it "
         "otherwise call cookies.clear('nip98') end then call location.reload()\n\n" +
         (loggedIn ? "on load get cookies['nip98'] then if it is undefined set my innerText to \"login\" "
                     "otherwise set my innerText to \"logout\""
                   : "on load set my innerText to \"login\"");
}

Element script(const std::string& src) {
  Element e("script");
  e.attr("type", "text/javascript").attr("src", src);
  return e;
}

Element pageLink(const char* href, const char* label) {
  Element a("a");
  a.attr("href", href)
      .attr("hx-boost", "true")
      .attr("hx-target", "main")
      .attr("hx-select", "main")
      .cls(kLinkClasses)
      .text(label);
  return a;
}

Element head(const Settings& s) {
  Element h("head");
  h.add(Element("meta").attr("charset", "utf-8"));
  h.add(Element("meta").attr("name", "viewport").attr("content", "width=device-width, initial-scale=1"));
  h.add(Element("title").text(s.RelayName));
  h.add(script(s.TailwindUrl));
  h.add(script(s.HtmxUrl));
  h.add(script(s.HyperscriptUrl));
  return h;
}

Element nav(const Settings& s, bool loggedIn) {
  Element n("nav");
  n.cls("flex flex-1 items-center justify-center");
  n.add(pageLink("/", "invite tree"));
  n.add(pageLink("/reports", "reports"));
  n.add(Element("a").attr("href", "#").attr("_", loginScript(s.Domain, loggedIn)).cls(kLinkClasses));
  return n;
}

Element footer() {
  Element p("p");
  p.cls("text-end my-4 text-sm").text("powered by ");
  p.add(Element("a")
            .attr("href", kProjectHome)
            .cls("hover:underline cursor-pointer text-blue-500")
            .text("tiervale"));
  return p;
}

Element inviteForm() {
  Element form("form");
  form.attr("hx-post", "/add-to-whitelist")
      .attr("hx-trigger", "submit")
      .attr("hx-target", "#tree")
      .attr("_", "on htmx:afterRequest(elt, successful) if successful and elt is I call I.reset()")
      .cls("flex");
  form.add(Element("input")
               .attr("name", "pubkey")
               .attr("type", "text")
               .attr("placeholder", "npub1...")
               .cls("w-96 rounded-md border-0 p-2 text-gray-900 shadow-sm ring-1 ring-inset "
                    "ring-gray-300 placeholder:text-gray-400 focus:ring-2 focus:ring-inset "
                    "focus:ring-indigo-600"));
  form.add(Element("button")
               .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset "
                    "ring-gray-300 ml-2 p-2 bg-white hover:bg-gray-50")
               .text("invite"));
  return form;
}

// The "invite link" button and the place its answer (inviteLinkHTML) goes.
Element inviteLinkComponent() {
  Element block("div");
  block.cls("mt-2");
  block.add(Element("button")
                .attr("hx-post", "/invite-link")
                .attr("hx-trigger", "click")
                .attr("hx-target", "#invite-link")
                .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset "
                     "ring-gray-300 p-2 bg-white hover:bg-gray-50")
                .text("invite link"));
  block.add(Element("div").attr("id", "invite-link"));
  return block;
}

}  // namespace

std::string contentSecurityPolicy(const Settings& s) {
  std::string scripts = "'self'";
  for (const std::string* url : {&s.TailwindUrl, &s.HtmxUrl, &s.HyperscriptUrl}) {
    if (url->find("://") == std::string::npos) continue;  // a path on this origin
    std::string source = url->substr(0, url->find_first_of("?#"));
    if (source.find_first_of(" \t\r\n;,'\"") != std::string::npos) continue;
    scripts += " " + source;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

std::string baseHTML(const Settings& s, const std::string& identity, Element content) {
  Element header("div");
  header.cls("mx-auto my-6 text-center");
  header.add(Element("h1").cls("font-bold text-2xl").text(s.RelayName));
  header.add(Element("p").cls("text-lg").text(s.RelayDescription));

  Element body("body");
  body.cls("my-6 mx-auto max-w-min min-w-96");
  body.add(std::move(header));
  body.add(nav(s, !identity.empty()));
  body.add(Element("main").cls("m-4").add(std::move(content)));
  body.add(footer());

  Element html("html");
  html.add(head(s));
  html.add(std::move(body));
  return util::html::document(html);
}

Element inviteTreePageHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity) {
  const Settings& s = deps.settings;
  if (deps.whitelist.isMirror()) {
    Element page("div");
    page.add(Element("p").attr("id", "replica-note").cls("p-2 text-sm text-gray-600").text(
        "This relay is a read replica: its members are those of the primary, listed here flat. " +
        deps.whitelist.replicaRefusal().message() + "; invite and remove members there."));
    page.add(Element("div").attr("id", "tree").cls("mt-3").add(inviteTreeFromRoot(deps, ctx, identity)));
    return page;
  }
  bool mayInvite = !identity.empty() &&
                   (identity == s.RelayPubkey ||
                    !deps.whitelist.hasInvitedAtLeast(identity, s.MaxInvitesPerPerson));
  Element page("div");
  page.add(mayInvite ? inviteForm() : Element("div"));
  // Links are for members with invites left: a code of anyone else could admit nobody.
  if (deps.whitelist.isPublicKeyInWhitelist(identity) && deps.actions.invitesLeft(identity).value_or(1) > 0)
    page.add(inviteLinkComponent());
  page.add(Element("div").attr("id", "tree").cls("mt-3").add(inviteTreeFromRoot(deps, ctx, identity)));
  if (deps.whitelist.isPublicKeyInWhitelist(identity)) page.add(formerMemberComponent());
  return page;
}

Element membersOnlyPageHTML() {
  return Element("p").cls("p-4").text(
      "This relay is for members only: log in as a member to see this page.");
}

std::string reportsPageHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                            nostr::EventStream& reports) {
  Element page("div");
  page.add(Element("h1").cls("text-xl p-4").text("reports received"));
  page.add(reportListComponent(deps, ctx, identity, reports));
  return baseHTML(deps.settings, identity, std::move(page));
}

}  // namespace tiervale::app
