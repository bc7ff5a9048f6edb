#include "app/web/pages.h"

#include <gtest/gtest.h>

namespace tiervale::app {
namespace {

// The name and domain carry quotes, and the name also markup and an ampersand, to exercise
// escaping in text and in attributes.
Settings frameSettings() {
  Settings s;
  s.RelayName = "<b>Tom & Jerry's \"relay\"</b>";
  s.RelayDescription = "";
  s.Domain = "it's.test\"";
  s.TailwindUrl = "https://cdn.test/tw";
  s.HtmxUrl = "https://cdn.test/htmx";
  s.HyperscriptUrl = "https://cdn.test/hs";
  return s;
}

// The visitor's frame, byte for byte as it has always been.
TEST(WebPagesTest, FrameIsWrittenExactlyWithHostileSettings) {
  util::html::Element content("p");
  content.text("hello");
  const std::string want =
      "<!DOCTYPE html>\n"
      "\n<html>"
      "\n<head>"
      "\n<meta charset='utf-8'>\n"
      "\n<meta name='viewport' content='width=device-width, initial-scale=1'>\n"
      "\n<title>&lt;b&gt;Tom &amp; Jerry&#39;s &#34;relay&#34;&lt;/b&gt;</title>\n"
      "\n<script type='text/javascript' src='https://cdn.test/tw'></script>\n"
      "\n<script type='text/javascript' src='https://cdn.test/htmx'></script>\n"
      "\n<script type='text/javascript' src='https://cdn.test/hs'></script>\n"
      "</head>\n"
      "\n<body class='my-6 mx-auto max-w-min min-w-96'>"
      "\n<div class='mx-auto my-6 text-center'>"
      "\n<h1 class='font-bold text-2xl'>&lt;b&gt;Tom &amp; Jerry&#39;s &#34;relay&#34;&lt;/b&gt;</h1>\n"
      "\n<p class='text-lg'></p>\n"
      "</div>\n"
      "\n<nav class='flex flex-1 items-center justify-center'>"
      "\n<a href='/' hx-boost='true' hx-target='main' hx-select='main' "
      "class='text-gray-600 hover:bg-gray-200 rounded-md px-3 py-2 font-medium'>invite tree</a>\n"
      "\n<a href='/reports' hx-boost='true' hx-target='main' hx-select='main' "
      "class='text-gray-600 hover:bg-gray-200 rounded-md px-3 py-2 font-medium'>reports</a>\n"
      "\n<a href='#' _='\non click if my innerText is equal to \"login\" get window.nostr.signEvent("
      "{created_at: Math.round(Date.now()/1000), kind: 27235, tags: [[&#39;domain&#39;, "
      "\"it&#39;s.test\"\"]], content: &#39;&#39;}) then get JSON.stringify(it) then set "
      "cookies[&#39;nip98&#39;] to it otherwise call cookies.clear(&#39;nip98&#39;) end then call "
      "location.reload()\n\non load set my innerText to \"login\"' "
      "class='text-gray-600 hover:bg-gray-200 rounded-md px-3 py-2 font-medium'></a>\n"
      "</nav>\n"
      "\n<main class='m-4'>\n<p>hello</p>\n</main>\n"
      "\n<p class='text-end my-4 text-sm'>powered by "
      "\n<a href='https://github.com/tiervale/tiervale' "
      "class='hover:underline cursor-pointer text-blue-500'>tiervale</a>\n"
      "</p>\n"
      "</body>\n"
      "</html>\n";
  EXPECT_EQ(baseHTML(frameSettings(), std::move(content)), want);
}

TEST(WebPagesTest, PolicyAllowsTheConfiguredScriptsOnly) {
  const std::string rest =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
      "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  struct Case {
    std::string_view name;
    std::string tailwind, htmx, hyperscript;
    std::string scripts;
  };
  // Scripts on the relay's own paths are covered by 'self' and add no source, so the second row
  // lists two URLs, cut before ? and #. In the third row a semicolon would end the directive, a
  // space would start another source and the quotes would form a keyword, so each URL is left out
  // whole.
  const Case cases[] = {
      {"own copies", "/assets/tw.js", "/assets/htmx.js", "/assets/hs.js", "'self'"},
      {"elsewhere, query and fragment dropped", "https://cdn.test/tw?v=4#x", "https://cdn.test/htmx",
       "/assets/hs.js", "'self' https://cdn.test/tw https://cdn.test/htmx"},
      {"characters that would end the source", "https://cdn.test/a;script-src *",
       "https://cdn.test/b c", "https://cdn.test/'unsafe-inline'", "'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.TailwindUrl = c.tailwind;
    s.HtmxUrl = c.htmx;
    s.HyperscriptUrl = c.hyperscript;
    EXPECT_EQ(contentSecurityPolicy(s), "default-src 'self'; script-src " + c.scripts + rest);
  }
}

}  // namespace
}  // namespace tiervale::app
