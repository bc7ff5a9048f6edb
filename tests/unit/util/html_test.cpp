/*
 * Renders small element trees and compares the strings byte for byte, line feeds included. An
 * element brings its own line feed before its start tag and after its end, so two sibling elements
 * are parted by an empty line, while text adds none.
 */
#include "util/html.h"

#include <gtest/gtest.h>

namespace tiervale::util::html {
namespace {

TEST(HtmlTest, WritesElementsByTheRules) {
  struct Case {
    std::string_view name;
    Element element;
    std::string_view want;
  };
  // Classes from separate cls calls are gathered into one attribute written last, even when cls
  // came before attr. Attribute values sit in single quotes, so only that quote is escaped there
  // and & and < pass through; text has five characters escaped.
  std::vector<Case> cases = {
      {"empty element", Element("ul"), "\n<ul></ul>\n"},
      {"void element has no end tag", Element("meta").attr("charset", "utf-8"),
       "\n<meta charset='utf-8'>\n"},
      {"attributes in the order set, class last",
       Element("a").cls("x y").attr("href", "/").attr("hx-boost", "true").cls("z"),
       "\n<a href='/' hx-boost='true' class='x y z'></a>\n"},
      {"empty attribute left out", Element("span").attr("title", "").attr("id", "t"),
       "\n<span id='t'></span>\n"},
      {"no classes, no class attribute", Element("div").cls(""), "\n<div></div>\n"},
      {"only single quotes escaped in attributes",
       Element("a").attr("_", "say 'hi' & \"<b>\"").attr("on'x", "1"),
       "\n<a _='say &#39;hi&#39; & \"<b>\"' on&#39;x='1'></a>\n"},
      {"single quote escaped in a class", Element("p").cls("a'b"), "\n<p class='a&#39;b'></p>\n"},
      {"five text escapes", Element("p").text("<a href=\"x\">'&'</a>"),
       "\n<p>&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;</p>\n"},
      {"children in order, text between elements",
       Element("p").text("by ").add(Element("a").text("x")).text(" end"),
       "\n<p>by \n<a>x</a>\n end</p>\n"},
      {"nested elements each on their own line feeds",
       Element("div").add(Element("input").attr("name", "k")).add(Element("ul")),
       "\n<div>\n<input name='k'>\n\n<ul></ul>\n</div>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.element.render(), c.want);
  }
}

TEST(HtmlTest, DocumentStartsWithDoctype) {
  // The empty line comes from two line feeds: one after the doctype, one that starts the html
  // element.
  EXPECT_EQ(document(Element("html")), "<!DOCTYPE html>\n\n<html></html>\n");
}

}  // namespace
}  // namespace tiervale::util::html
