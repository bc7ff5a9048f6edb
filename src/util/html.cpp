/*
 * Builds a tree of elements in memory and writes it out as HTML text. The setters only append to
 * an element's lists and return it for chaining; escaping and the rule that drops empty attributes
 * are applied at writing. Both writing and destruction walk the tree with an explicit vector in
 * place of the call stack, so depth costs heap memory and not stack.
 */
#include "util/html.h"

#include <algorithm>
#include <array>

namespace tiervale::util::html {
namespace {

// Elements that have no end tag.
bool isVoid(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> kVoid = {
      "area", "base", "br", "col", "embed", "hr", "img",
      "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += ' ';
  appendEscapedAttribute(out, name);
  out += "='";
  appendEscapedAttribute(out, value);
  out += '\'';
}

}  // namespace

void appendEscapedText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

void appendEscapedAttribute(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\'') out += "&#39;";
    else out += c;
  }
}

Element::Element(std::string tag) : tag_(std::move(tag)) {}

Element& Element::attr(std::string name, std::string value) {
  attrs_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Element& Element::cls(std::string classes) {
  // An empty string kept here would leave a stray space in the joined class value.
  if (!classes.empty()) classes_.push_back(std::move(classes));
  return *this;
}

Element& Element::text(std::string text) {
  children_.emplace_back(std::move(text));
  return *this;
}

Element& Element::add(Element child) {
  children_.emplace_back(std::move(child));
  return *this;
}

// Nested elements are moved into one flat list. Each is emptied of its own child elements before
// it is destroyed, so its destructor finds nothing left to descend into.
Element::~Element() {
  std::vector<Element> pending;
  moveChildElementsTo(pending);
  while (!pending.empty()) {
    // Moved out before the pop, because the children are then pushed onto the same vector, which
    // may reallocate.
    Element child = std::move(pending.back());
    pending.pop_back();
    child.moveChildElementsTo(pending);
  }
}

void Element::moveChildElementsTo(std::vector<Element>& out) {
  for (auto& child : children_)
    if (auto* e = std::get_if<Element>(&child)) out.push_back(std::move(*e));
  children_.clear();
}

void Element::renderStartTag(std::string& out) const {
  out += "\n<";
  out += tag_;
  for (const auto& [name, value] : attrs_) appendAttribute(out, name, value);
  // Classes "a b" and "c" come out as "a b c"; with none set the value stays empty and
  // appendAttribute writes no class at all.
  std::string joined;
  for (const std::string& c : classes_) {
    if (!joined.empty()) joined += ' ';
    joined += c;
  }
  appendAttribute(out, "class", joined);
  out += '>';
}

void Element::renderTo(std::string& out) const {
  // The open elements, each with the index of its next child to write.
  std::vector<std::pair<const Element*, size_t>> open;
  auto start = [&](const Element& e) {
    e.renderStartTag(out);
    // A void element is never opened, so any children added to it are not written.
    if (isVoid(e.tag_)) out += '\n';
    else open.emplace_back(&e, 0);
  };
  start(*this);
  while (!open.empty()) {
    auto& [element, next] = open.back();
    if (next == element->children_.size()) {
      out += "</";
      out += element->tag_;
      out += ">\n";
      open.pop_back();
      continue;
    }
    // The index advances before the child starts, so once that child is closed its parent resumes
    // at the following one.
    const auto& child = element->children_[next++];
    if (const auto* t = std::get_if<std::string>(&child)) appendEscapedText(out, *t);
    else start(std::get<Element>(child));  // may move open's storage: the refs are not used after
  }
}

std::string Element::render() const {
  std::string out;
  renderTo(out);
  return out;
}

std::string document(const Element& html) {
  std::string out = "<!DOCTYPE html>\n";
  html.renderTo(out);
  return out;
}

}  // namespace tiervale::util::html
