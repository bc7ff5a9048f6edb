/*
 * Builds and signs the relay's membership events. All of them go through relayEvent, which adds
 * the protection tag, appends the caller's tags and signs last. The member list is the one with a
 * size limit: it is measured tag by tag before the final event is signed, and the caller learns
 * how many members did not fit.
 */
#include "app/membership/membership_events.h"

#include "nostr/crypto.h"
#include "nostr/json_write.h"

namespace tiervale::app {
namespace {

// Signing comes last because the signature covers the kind, date and tags; a field changed
// afterwards would make the event invalid.
nostr::Event relayEvent(const RelayKey& key, int64_t kind, nostr::Tags tags, int64_t now) {
  nostr::Event event;
  event.kind = kind;
  event.created_at = now;
  event.tags.push_back({"-"});
  for (nostr::Tag& tag : tags) event.tags.push_back(std::move(tag));
  // The key was checked when it was loaded; signing cannot fail on it.
  nostr::signEvent(event, key.secretHex);
  return event;
}

// The bytes one tag adds to the event's JSON, its separating comma included.
size_t tagBytes(const nostr::Tag& tag) {
  // Encoded with the same writer as the JSON, so escapes are counted. For n elements there are n-1
  // commas, two brackets and one comma before the tag, hence n+2. A "member" tag with a 64-digit
  // key takes 8 + 66 + 4 = 78 bytes.
  std::string out;
  for (const std::string& element : tag) nostr::appendWireString(out, element);
  return out.size() + tag.size() + 2;  // commas between elements, brackets, the comma before
}

}  // namespace

nostr::Event memberAddedEvent(const RelayKey& key, const std::string& member, int64_t now) {
  return relayEvent(key, kMemberAddedKind, {{"p", member}}, now);
}

nostr::Event memberRemovedEvent(const RelayKey& key, const std::string& member, int64_t now) {
  return relayEvent(key, kMemberRemovedKind, {{"p", member}}, now);
}

nostr::Event inviteCodeEvent(const RelayKey& key, const std::string& code, int64_t now) {
  return relayEvent(key, kInviteCodeKind, {{"claim", code}}, now);
}

MemberList memberListEvent(const RelayKey& key, const std::vector<std::string>& members,
                           size_t maxMessageBytes, int64_t now) {
  // Guards the unsigned subtraction, which would wrap to a huge budget when the limit is smaller
  // than the envelope.
  const size_t budget = maxMessageBytes > kMessageEnvelopeBytes ? maxMessageBytes - kMessageEnvelopeBytes : 0;
  // An event without members gives the fixed cost, including its id, signature and protection tag.
  size_t size = nostr::eventToJson(relayEvent(key, kMemberListKind, {}, now)).size();
  nostr::Tags tags;
  for (const std::string& member : members) {
    nostr::Tag tag{"member", member};
    size += tagBytes(tag);
    // Stops at the first member that does not fit instead of trying later ones, so the members
    // kept are always a prefix of the input.
    if (size > budget) break;
    tags.push_back(std::move(tag));
  }
  MemberList list;
  // Counted before the tags are moved into the event below.
  list.leftOut = members.size() - tags.size();
  list.event = relayEvent(key, kMemberListKind, std::move(tags), now);
  return list;
}

}  // namespace tiervale::app
