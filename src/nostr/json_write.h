// JSON writing by the project's own rules.
//
// Wire form: standard JSON string escaping (\" \\ \b \f \n \r \t, other control
// characters as \u00xx in lowercase hex), with <, > and & written as \u003c, \u003e and
// \u0026, and U+2028/U+2029 as \u2028/\u2029 (what clients of the relay expect). Bytes
// that are not well-formed UTF-8 are written as \ufffd, so the output is always valid
// UTF-8 for a text frame.
// Id form: the NIP-01 serialisation, escaping exactly as JavaScript's JSON.stringify
// does (only the quote, the backslash and control characters; the same short forms),
// so computed ids agree with real clients. Bytes are otherwise copied as they are.
//
// Thread-safety: pure functions.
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
// The filter as a JSON object in wire form, members in the order ids, authors, kinds,
// "#x" (by key), since, until, limit, search; lists whenever present (even empty), limit
// unless 0, search unless empty. parseFilter reads it back as the same filter.
std::string filterToJson(const Filter& filter);

// [0,pubkey,created_at,kind,tags,content] with JSON.stringify's escaping.
std::string serializeForId(const Event& event);

}  // namespace tiervale::nostr
