#include "relay/websocket/wire.h"

#include "nostr/json_write.h"

namespace tiervale::relay {
namespace {

std::string begin(std::string_view label) {
  std::string out = "[";
  nostr::appendWireString(out, label);
  return out;
}

// Returns the string it was given, so that callers can move their finished local into end instead
// of copying it.
std::string& field(std::string& out, std::string_view text) {
  out += ',';
  nostr::appendWireString(out, text);
  return out;
}

// About the bytes of an event's JSON when nothing in it needs escaping: enough that
// building a message does not grow its buffer halfway (a copy of all written so far).
size_t eventJsonSize(const nostr::Event& event) {
  size_t n = 220 + event.id.size() + event.pubkey.size() + event.sig.size() + event.content.size();
  for (const nostr::Tag& tag : event.tags) {
    n += 2;
    for (const std::string& value : tag) n += value.size() + 3;
  }
  return n;
}

std::string end(std::string out) {
  out += "]\n";
  return out;
}

}  // namespace

std::string okMessage(std::string_view eventId, bool accepted, std::string_view text) {
  std::string out = begin("OK");
  field(out, eventId);
  // A bare JSON boolean, which field would turn into a quoted string.
  out += accepted ? ",true" : ",false";
  return end(std::move(field(out, text)));
}

std::string eoseMessage(std::string_view subscriptionId) {
  std::string out = begin("EOSE");
  return end(std::move(field(out, subscriptionId)));
}

std::string closedMessage(std::string_view subscriptionId, std::string_view text) {
  std::string out = begin("CLOSED");
  field(out, subscriptionId);
  return end(std::move(field(out, text)));
}

std::string negMsgMessage(std::string_view subscriptionId, std::string_view hexPayload) {
  std::string out = begin("NEG-MSG");
  field(out, subscriptionId);
  return end(std::move(field(out, hexPayload)));
}

std::string negErrMessage(std::string_view subscriptionId, std::string_view reason) {
  std::string out = begin("NEG-ERR");
  field(out, subscriptionId);
  return end(std::move(field(out, reason)));
}

std::string noticeMessage(std::string_view text) {
  std::string out = begin("NOTICE");
  return end(std::move(field(out, text)));
}

std::string authMessage(std::string_view challenge) {
  std::string out = begin("AUTH");
  return end(std::move(field(out, challenge)));
}

std::string eventMessage(std::string_view subscriptionId, const nostr::Event& event) {
  std::string out;
  out.reserve(eventJsonSize(event) + subscriptionId.size());
  out = "[\"EVENT\"";
  field(out, subscriptionId);
  out += ',';
  nostr::appendEventJson(out, event, false);
  out += "]\n";
  return out;
}

EventFrame::EventFrame(const nostr::Event& event, bool withExtraMembers) {
  tail_.reserve(eventJsonSize(event) + (withExtraMembers ? event.extraMembers.size() : 0));
  tail_ = ",";
  nostr::appendEventJson(tail_, event, withExtraMembers);
  tail_ += "]\n";
}

void EventFrame::head(std::string& out, std::string_view subscriptionId) {
  out = "[\"EVENT\"";
  field(out, subscriptionId);
}

std::string EventFrame::forSubscription(std::string_view subscriptionId) const {
  std::string out;
  out.reserve(tail_.size() + subscriptionId.size() + 16);
  head(out, subscriptionId);
  out += tail_;
  return out;
}

}  // namespace tiervale::relay
