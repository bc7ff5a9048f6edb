// The HTML writer of the web interface. Its output is fixed byte for byte:
//
//   - an element is a line feed, its start tag, its children, its end tag and a line feed;
//     a void element (meta, input, ...) is a line feed, its start tag and a line feed;
//   - attributes come in the order they were set, as name='value', with every single quote
//     in names and values written as &#39; and nothing else escaped; an attribute whose
//     value is empty is left out;
//   - class comes after all other attributes: the classes joined by single spaces;
//   - text is escaped: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
//
// Since attribute values are single-quoted and every single quote in them is escaped,
// no value can end its attribute early; text can never become markup.
//
// Thread-safety: an Element is a plain value; distinct elements may be built and rendered
// from different threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tiervale::util::html {

class Element {
 public:
  explicit Element(std::string tag);
  // Frees nested elements without recursing, however deep the nesting.
  ~Element();
  Element(const Element&) = default;
  Element(Element&&) noexcept = default;
  Element& operator=(const Element&) = default;
  Element& operator=(Element&&) noexcept = default;

  // Appends an attribute (written in the order set; left out when value is empty).
  Element& attr(std::string name, std::string value);
  // Appends one or more classes (space-separated text).
  Element& cls(std::string classes);
  // Appends a text child (escaped when written).
  Element& text(std::string text);
  // Appends an element child.
  Element& add(Element child);

  const std::string& tag() const { return tag_; }

  // Writes without recursing, so any depth of nesting can be written.
  void renderTo(std::string& out) const;
  std::string render() const;

 private:
  void renderStartTag(std::string& out) const;
  void moveChildElementsTo(std::vector<Element>& out);

  std::string tag_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::vector<std::string> classes_;
  std::vector<std::variant<std::string, Element>> children_;  // text or element
};

// "<!DOCTYPE html>\n" followed by the html element.
std::string document(const Element& html);

// Text escaping: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
void appendEscapedText(std::string& out, std::string_view text);
// Attribute escaping: only ' as &#39;.
void appendEscapedAttribute(std::string& out, std::string_view value);

}  // namespace tiervale::util::html
