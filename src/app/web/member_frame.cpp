#include "app/web/member_frame.h"

#include "app/web/pages.h"
#include "nostr/nip19.h"

namespace tiervale::app {

using util::html::Element;

namespace {

// Logging in keeps the signed login event as the cookie for "/", so that every page sees
// it whichever page the login was made on; logging out clears it there (and under /join,
// where an older page could have set it).
std::string loginScript(const std::string& domain, bool loggedIn) {
  if (loggedIn)
    return "on click halt the event then set document.cookie to 'nip98=; path=/; max-age=0' "
           "then set document.cookie to 'nip98=; path=/join; max-age=0' then call location.reload()";
  return "on click halt the event then if window.nostr is undefined remove .hidden from #no-signer "
         "else get window.nostr.signEvent({created_at: Math.round(Date.now()/1000), kind: 27235, "
         "tags: [['domain', \"" + domain + "\"]], content: ''}) then "
         "set document.cookie to 'nip98=' + encodeURIComponent(JSON.stringify(it)) + '; path=/; samesite=lax' "
         "then call location.reload() end";
}

Element loginLink(const Settings& s, bool loggedIn) {
  Element a("a");
  a.attr("href", "#").attr("id", "login-link").attr("_", loginScript(s.Domain, loggedIn)).cls(kMenuLinkClasses)
      .text(loggedIn ? "logout" : "login");
  return a;
}

// Shows a refused request's text in place (see the header), opens the page's removal
// question (components.h) for the button clicked, with its value and question, and puts
// the focus on what an action did once its answer is in (the row it acted on is gone).
constexpr const char* kPageScript =
    "on click set b to event.target.closest('[data-remove]') "
    "if b "
    "set $removalOpener to b "
    "set v to document.getElementById('remove-value') then set v.value to b.dataset.value "
    "set q to document.getElementById('remove-question') then set q.textContent to b.dataset.question "
    "call document.getElementById('remove-dialog').showModal() "
    "end "
    "end "
    "on htmx:afterSwap set n to document.getElementById('removal-notice') "
    "if n and event.detail.target.contains(n) call n.focus() end "
    "end "
    "on htmx:beforeRequest "
    "set box to closest <[data-refusals]/> to event.detail.elt "
    "if box is null set box to #page-refusals end "
    "set box.querySelector(':scope > output').textContent to '' "
    "end "
    "on htmx:responseError or htmx:sendError "
    "set box to closest <[data-refusals]/> to event.detail.elt "
    "if box is null set box to #page-refusals end "
    "if event.detail.xhr.status is 404 and box.closest('dialog') and $removalOpener "
    "call box.closest('dialog').close() "
    "set box to $removalOpener.closest('[data-refusals]') "
    "end "
    "set slot to box.querySelector(':scope > output') "
    "if event.detail.xhr.status is 0 set slot.textContent to 'the relay did not answer; try again' "
    "else set slot.textContent to event.detail.xhr.responseText.trim() end "
    "if event.detail.xhr.status is 404 "
    "for child in Array.from(box.children) if child is not slot remove child end end "
    "end "
    "call slot.focus()";

Element nav(const WebDeps& deps, const util::Context& ctx, const std::string& identity) {
  const Settings& s = deps.settings;
  Element n("nav");
  n.cls("flex flex-wrap items-center justify-center gap-1");
  n.add(menuLink("/", "invite tree"));
  n.add(menuLink("/reports", "reports"));
  if (!identity.empty()) {
    Profile me = deps.sys.localProfile(ctx, identity);
    me.pubkey = identity;
    std::string label = profileLabel(me);
    n.add(Element("span").attr("id", "viewer").attr("title", nostr::encodeNpub(identity).value_or(label))
              .cls("text-sm text-gray-600 truncate max-w-48").text("logged in as " + label));
  }
  n.add(loginLink(s, !identity.empty()));
  return n;
}

}  // namespace

Element refusalSlot() {
  Element out("output");
  out.attr("role", "alert").attr("tabindex", "-1").cls("block text-sm text-red-700 empty:hidden");
  return out;
}

Element copyButton(const std::string& text) {
  Element b("button");
  b.attr("type", "button").attr("data-copy", text)
      .attr("_", "on click call navigator.clipboard.writeText(my @data-copy) then set my textContent to 'copied'")
      .cls(kButtonClasses)
      .cls("px-2 bg-white hover:bg-gray-50")
      .text("copy");
  return b;
}

Element loginLinkSwap(const Settings& settings) {
  Element a = loginLink(settings, true);
  a.attr("hx-swap-oob", "true");
  return a;
}

std::string primaryPageUrl(const std::string& relayUrl) {
  if (relayUrl.starts_with("wss://")) return "https://" + relayUrl.substr(6);
  if (relayUrl.starts_with("ws://")) return "http://" + relayUrl.substr(5);
  return relayUrl;
}

Element replicaNote(const Whitelist& whitelist) {
  const std::string url = primaryPageUrl(whitelist.primaryUrl());
  Element p("p");
  p.attr("id", "replica-note").cls("p-2 text-sm text-gray-600 break-words")
      .text("This relay is a read replica: members are invited and removed, and reports handled, on its primary, ")
      .add(Element("a").attr("href", url).cls("text-blue-600 underline break-all").text(url));
  return p;
}

std::string memberFrameHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                            Element content) {
  const Settings& s = deps.settings;
  Element body("body");
  body.cls("my-6 mx-auto w-full max-w-3xl px-2 break-words").attr("_", kPageScript);
  body.add(Element("a").attr("href", "#main")
               .cls("sr-only focus:not-sr-only focus:absolute focus:bg-white focus:p-2")
               .text("skip to the content"));
  body.add(pageHeader(s));
  body.add(nav(deps, ctx, identity));
  body.add(Element("p").attr("id", "no-signer").attr("role", "alert").cls("hidden m-4 text-sm")
               .text("Logging in and joining need a Nostr signer in your browser: a NIP-07 extension such as nos2x "
                     "or Alby. Install one, make or import your key in it, and reload this page."));
  body.add(Element("div").attr("id", "page-refusals").attr("data-refusals", "true").cls("m-4")
               .add(refusalSlot()));
  body.add(Element("main").attr("id", "main").attr("tabindex", "-1").cls("m-4").add(std::move(content)));
  body.add(pageFooter());

  Element html("html");
  html.attr("lang", s.PageLang);
  html.add(pageHead(s));
  html.add(std::move(body));
  return util::html::document(html);
}

std::string pageFrameHTML(const WebDeps& deps, const util::Context& ctx, const std::string& identity,
                          Element content) {
  if (identity.empty()) return baseHTML(deps.settings, std::move(content));
  return memberFrameHTML(deps, ctx, identity, std::move(content));
}

}  // namespace tiervale::app
