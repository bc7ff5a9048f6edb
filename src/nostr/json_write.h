// JSON writing by the project's own rules.
//
// Wire form: standard JSON string escaping, with <, > and & written as \u003c, \u003e
// and \u0026, and U+2028/U+2029 as \u2028/\u2029 (what clients of the relay expect).
// Id form: the NIP-01 serialisation, escaping exactly as JavaScript's JSON.stringify
// does, so computed ids agree with real clients.
#pragma once

#include <string>
#include <string_view>

#include "nostr/event.h"
#include "nostr/filter.h"

namespace tiervale::nostr {

// Appends s as a JSON string in wire form (quotes included).
void appendWireString(std::string& out, std::string_view s);
// Appends the event as a JSON object in wire form, members in the order id, pubkey,
// created_at, kind, tags, content, sig; with withExtra, extraMembers follow sig.
void appendEventJson(std::string& out, const Event& event, bool withExtra = false);
std::string eventToJson(const Event& event, bool withExtra = false);
// The filter as a JSON object in wire form (members only when present/non-default).
std::string filterToJson(const Filter& filter);

// [0,pubkey,created_at,kind,tags,content] with JSON.stringify's escaping.
std::string serializeForId(const Event& event);

}  // namespace tiervale::nostr
