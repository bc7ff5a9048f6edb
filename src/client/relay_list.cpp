/*
 * Reads relay entries out of one event, with the reader chosen by the event's kind. Both readers
 * append only URLs that pass isValidRelayUrl, store them normalised, and keep the event's order
 * and its repeats.
 */
#include "client/relay_list.h"

#include <simdjson.h>

#include "client/relay_url.h"

namespace tiervale::client {
namespace {

void appendTagEntries(const nostr::Event& event, std::vector<RelayListEntry>& out) {
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "r" || !isValidRelayUrl(tag[1])) continue;
    RelayListEntry e{normalizeUrl(tag[1])};
    // A marker is compared exactly, so ["r", url, ""] has three elements and ends up neither inbox
    // nor outbox, though it is still appended.
    if (tag.size() == 2) {
      e.inbox = e.outbox = true;
    } else {
      e.inbox = tag[2] == "read";
      e.outbox = tag[2] == "write";
    }
    out.push_back(std::move(e));
  }
}

// An optional boolean member: false when absent, nullopt when of another type.
std::optional<bool> boolMember(simdjson::dom::object object, std::string_view key) {
  auto member = object.at_key(key);
  // Absence is told apart from a wrong type so that {"read": true} keeps its entry with outbox
  // false, while {"read": 1} makes the caller drop it.
  if (member.error() == simdjson::NO_SUCH_FIELD) return false;
  bool value = false;
  if (member.get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

void appendContentEntries(const nostr::Event& event, std::vector<RelayListEntry>& out) {
  simdjson::dom::parser parser;
  simdjson::dom::object relays;
  if (parser.parse(event.content).get(relays) != simdjson::SUCCESS) return;
  for (auto [key, value] : relays) {
    simdjson::dom::object flags;
    if (value.get(flags) != simdjson::SUCCESS || !isValidRelayUrl(key)) continue;
    auto read = boolMember(flags, "read");
    auto write = boolMember(flags, "write");
    if (!read || !write) continue;
    out.push_back(RelayListEntry{normalizeUrl(key), *read, *write});
  }
}

}  // namespace

std::vector<RelayListEntry> relayListFromEvent(const nostr::Event& event) {
  std::vector<RelayListEntry> out;
  if (event.kind == 10002) appendTagEntries(event, out);
  if (event.kind == 3) appendContentEntries(event, out);
  return out;
}

}  // namespace tiervale::client
