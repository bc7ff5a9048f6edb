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
// ignored, and "CLOSED" must be tried before "CLOSE".
constexpr std::array<Label, 9> kLabels = {{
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
  if (!root.ok() || root->get_array().get(items) != simdjson::SUCCESS || !decodeAs(items, msg))
    return ClientMessage{};
  return msg;
}

}  // namespace tiervale::nostr
