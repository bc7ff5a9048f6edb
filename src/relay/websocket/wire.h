// The relay's messages to clients, in wire form: one JSON array and a line feed, strings
// escaped as nostr::appendWireString does. Every reply text passes through here.
#pragma once

#include <string>
#include <string_view>

#include "nostr/event.h"

namespace tiervale::relay {

std::string okMessage(std::string_view eventId, bool accepted, std::string_view text);
std::string eoseMessage(std::string_view subscriptionId);
std::string closedMessage(std::string_view subscriptionId, std::string_view text);
std::string noticeMessage(std::string_view text);
std::string authMessage(std::string_view challenge);
std::string negMsgMessage(std::string_view subscriptionId, std::string_view hexPayload);
std::string negErrMessage(std::string_view subscriptionId, std::string_view reason);

// An EVENT message for one subscription, as a stored event is sent.
std::string eventMessage(std::string_view subscriptionId, const nostr::Event& event);

// An EVENT message built once and addressed to many subscriptions: the event is
// serialised in the constructor, and each copy is the head of its subscription followed
// by the one shared tail.
class EventFrame {
 public:
  EventFrame(const nostr::Event& event, bool withExtraMembers);
  std::string forSubscription(std::string_view subscriptionId) const;
  // Replaces out with the copy's head: ["EVENT","<subscription id>"
  static void head(std::string& out, std::string_view subscriptionId);
  // What follows every head: ,{event}]\n
  const std::string& tail() const { return tail_; }

 private:
  std::string tail_;  // ,{event}]\n
};

}  // namespace tiervale::relay
