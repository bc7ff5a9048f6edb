#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "nostr/json_dom.h"
#include "nostr/json_read.h"

namespace tiervale::nostr {
namespace {

using Type = ClientMessage::Type;
using simdjson::dom::array;
using simdjson::dom::element;

struct Label {
  std::string_view text;
  Type type;
};
// Searched in this order; the kinds the relay itself sends are recognised only to be
// ignored, "NEG-CLOSE" must be tried before "CLOSE" and "CLOSED" before "CLOSE".
constexpr std::array<Label, 13> kLabels = {{
    {"NEG-OPEN", Type::NegOpen},
    {"NEG-MSG", Type::NegMsg},
    {"NEG-CLOSE", Type::NegClose},
    {"NEG-ERR", Type::Ignored},
    {"EVENT", Type::Event},
    {"REQ", Type::Req},
    {"COUNT", Type::Count},
    {"NOTICE", Type::Ignored},
    {"EOSE", Type::Ignored},
    {"OK", Type::Ignored},
    {"AUTH", Type::Auth},
    {"CLOSED", Type::Ignored},
    {"CLOSE", Type::Close},
}};

Type recogniseLabel(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Type::Ignored;
  std::string_view head = text.substr(0, comma);
  for (const Label& l : kLabels)
    if (head.find(l.text) != std::string_view::npos) return l.type;
  return Type::Ignored;
}

bool decodeEventInto(element value, Event& out) {
  auto event = detail::decodeEvent(value);
  if (!event.ok()) return false;
  out = std::move(event).value();
  return true;
}

bool decodeSubscription(array items, ClientMessage& msg) {
  std::string_view id;
  if (items.at(1).get_string().get(id) != simdjson::SUCCESS) return false;
  msg.subscriptionId.assign(id);
  return true;
}

// Filters from the third element on, all of which must decode.
bool decodeFilters(array items, ClientMessage& msg) {
  size_t i = 0;
  for (element item : items) {
    if (i++ < 2) continue;
    auto filter = detail::decodeFilter(item);
    if (!filter.ok()) return false;
    msg.filters.push_back(std::move(filter).value());
  }
  return true;
}

// The parts of a NEG-* message after its subscription id; false with msg.malformed set
// when they do not read.
bool decodeNeg(array items, ClientMessage& msg) {
  size_t n = items.size();
  size_t want = msg.type == Type::NegOpen ? 4 : msg.type == Type::NegMsg ? 3 : 2;
  if (n != want) {
    msg.malformed = fmt::format("expected {} elements, got {}", want, n);
    return false;
  }
  if (msg.type == Type::NegOpen) {
    auto filter = detail::decodeFilter(items.at(2).value_unsafe());
    if (!filter.ok()) {
      msg.malformed = filter.status().message();
      return false;
    }
    msg.filters.push_back(std::move(filter).value());
  }
  if (msg.type == Type::NegClose) return true;
  std::string_view payload;
  if (items.at(n - 1).get_string().get(payload) != simdjson::SUCCESS) {
    msg.malformed = "negentropy message must be a string";
    return false;
  }
  msg.negPayload.assign(payload);
  return true;
}

// Fills msg for its type from the array; false when the array does not have that
// type's shape.
bool decodeAs(array items, ClientMessage& msg) {
  size_t n = items.size();
  switch (msg.type) {
    case Type::Event:
      // A subscription id in the three-element form plays no part.
      return (n == 2 || n == 3) && decodeEventInto(items.at(n - 1).value_unsafe(), msg.event);
    case Type::Req:
    case Type::Count:
      return n >= 3 && decodeSubscription(items, msg) && decodeFilters(items, msg);
    case Type::Close:
      return n == 2 && decodeSubscription(items, msg);
    case Type::Auth: {
      if (n < 2) return false;
      element second = items.at(1).value_unsafe();
      msg.authEventIsObject = second.is_object();
      return !msg.authEventIsObject || decodeEventInto(second, msg.event);
    }
    case Type::NegOpen:
    case Type::NegMsg:
    case Type::NegClose:
      return n >= 2 && decodeSubscription(items, msg) && decodeNeg(items, msg);
    case Type::Ignored:
      return false;
  }
  return false;
}

}  // namespace

ClientMessage parseClientMessage(std::string_view text) {
  ClientMessage msg;
  msg.type = recogniseLabel(text);
  if (msg.type == Type::Ignored) return msg;
  auto root = detail::parseJson(text);
  array items;
  if (!root.ok() || root->get_array().get(items) != simdjson::SUCCESS) return ClientMessage{};
  if (decodeAs(items, msg)) return msg;
  if (!msg.malformed.empty()) {
    ClientMessage bad;
    bad.type = msg.type;
    bad.subscriptionId = std::move(msg.subscriptionId);
    bad.malformed = std::move(msg.malformed);
    return bad;
  }
  return ClientMessage{};
}

ClientMessagePeek peekClientMessage(std::string_view text) {
  ClientMessagePeek peek;
  peek.type = recogniseLabel(text);
  if (peek.type == Type::Ignored) return peek;
  size_t at = text.find(',') + 1;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (at < text.size() && blank(text[at])) at++;
  if (at >= text.size() || text[at] != '"') return peek;
  size_t end = text.find_first_of("\"\\", at + 1);
  if (end == std::string_view::npos || text[end] != '"') return peek;
  std::string_view id = text.substr(at + 1, end - at - 1);
  // Control characters would not decode as JSON: leave such an id to the decoder.
  if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return peek;
  peek.subscriptionId = id;
  return peek;
}

}  // namespace tiervale::nostr
