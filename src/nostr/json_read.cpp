/*
 * Turns JSON text into events and filters in two stages: simdjson parses the whole text into a
 * DOM, then a decoder walks the members of the top object and copies what it recognises into an
 * Event or Filter. The copies let the result outlive the parser's next parse. The small readers
 * report a wrong type as false, which the decoders turn into an error naming the member; the first
 * error ends the decoding. An event's unknown members are kept as re-written text, a filter's are
 * dropped.
 */
#include "nostr/json_read.h"

#include <array>
#include <charconv>
#include <set>

#include "nostr/json_dom.h"
#include "nostr/json_write.h"

namespace tiervale::nostr {
namespace detail {

using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

util::Status memberError(std::string_view what, std::string_view name, std::string_view problem) {
  std::string text = "invalid ";
  text += what;
  text += ": \"";
  text += name;
  text += "\" ";
  text += problem;
  return util::Status::error(std::move(text));
}

// A JSON integer that fits in 64 signed bits; floats (1.0, 1e3 included) and larger
// integers are not.
bool readInt(element value, int64_t& out) { return value.get_int64().get(out) == simdjson::SUCCESS; }

bool readString(element value, std::string& out) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return false;
  // The view points into the parser's memory, which the thread's next parse reuses, so the text
  // must be copied.
  out.assign(s);
  return true;
}

bool readStringList(element value, std::vector<std::string>& out) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(array.size());
  for (element item : array) {
    std::string s;
    // One item of the wrong type fails the whole list. out then holds the items before it, so a
    // caller must discard it on false.
    if (!readString(item, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

bool readIntList(element value, std::vector<int64_t>& out) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(array.size());
  for (element item : array) {
    int64_t v;
    if (!readInt(item, v)) return false;
    out.push_back(v);
  }
  return true;
}

// The value re-written in wire form (strings escaped by appendWireString, numbers in
// their shortest form), for members the relay passes on without understanding them.
void appendWireValue(std::string& out, element value) {
  // Recurses once per nesting level, and the parser's own depth limit bounds that. Each
  // value_unsafe below relies on its case label having settled the type.
  switch (value.type()) {
    case element_type::OBJECT: {
      out += '{';
      bool first = true;
      simdjson::dom::object object = value.get_object().value_unsafe();
      for (auto field : object) {
        if (!first) out += ',';
        first = false;
        appendWireString(out, field.key);
        out += ':';
        appendWireValue(out, field.value);
      }
      out += '}';
      return;
    }
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      simdjson::dom::array array = value.get_array().value_unsafe();
      for (element item : array) {
        if (!first) out += ',';
        first = false;
        appendWireValue(out, item);
      }
      out += ']';
      return;
    }
    case element_type::STRING:
      appendWireString(out, value.get_string().value_unsafe());
      return;
    case element_type::BOOL:
      out += value.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::NULL_VALUE:
      out += "null";
      return;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: {
      // 32 bytes hold the longest number: 20 characters for a 64-bit integer, 24 for a double such
      // as -2.2250738585072014e-308.
      char buf[32];
      std::to_chars_result r{};
      // Integers stay integers, as going through double would lose digits above 2^53. A double
      // takes its shortest form that reads back the same, so 1.0 is written as 1.
      if (value.type() == element_type::INT64) r = std::to_chars(buf, buf + sizeof buf, value.get_int64().value_unsafe());
      else if (value.type() == element_type::UINT64) r = std::to_chars(buf, buf + sizeof buf, value.get_uint64().value_unsafe());
      else r = std::to_chars(buf, buf + sizeof buf, value.get_double().value_unsafe());
      out.append(buf, r.ptr);
      return;
    }
  }
}

bool readTags(element value, Tags& out) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(array.size());
  for (element item : array) {
    Tag tag;
    if (!readStringList(item, tag)) return false;
    out.push_back(std::move(tag));
  }
  return true;
}

// The values index both kEventMemberNames and decodeEvent's seen array, so enum and names must
// keep the same order. kId must stay first, because the check for missing members starts at
// kPubkey; kEventMembers is the count.
enum EventMember { kId, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig, kEventMembers };
constexpr std::array<std::string_view, kEventMembers> kEventMemberNames = {
    "id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

}  // namespace

simdjson::dom::parser& jsonParser() {
  // Kept for the life of the thread, so its buffers are reused from one parse to the next.
  thread_local simdjson::dom::parser parser;
  return parser;
}

util::Result<element> parseJson(std::string_view json) {
  element root;
  // simdjson reads past the end of its input, but parse copies the text into a padded buffer by
  // default, so json needs no padding of its own.
  simdjson::error_code err = jsonParser().parse(json.data(), json.size()).get(root);
  if (err != simdjson::SUCCESS)
    return util::Status::error(std::string("invalid JSON: ") + simdjson::error_message(err));
  return root;
}

util::Result<Event> decodeEvent(element value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS)
    return util::Status::error("invalid event: not a JSON object");
  Event event;
  std::array<bool, kEventMembers> seen{};
  for (auto field : object) {
    size_t m = 0;
    while (m < kEventMembers && kEventMemberNames[m] != field.key) m++;
    if (m == kEventMembers) {
      // Each extra member carries its own leading comma, so the text can follow sig directly:
      // "x":1 is kept as ,"x":1. Repeated unknown names are not checked and are all kept.
      event.extraMembers += ',';
      appendWireString(event.extraMembers, field.key);
      event.extraMembers += ':';
      appendWireValue(event.extraMembers, field.value);
      continue;
    }
    // Two values for one member would let the id check and a later reader see
    // different events.
    if (seen[m]) return memberError("event", field.key, "appears twice");
    seen[m] = true;
    bool ok = false;
    // The wording for the four string members; the other cases replace it.
    const char* problem = "must be a string";
    switch (m) {
      case kId: ok = readString(field.value, event.id); break;
      case kPubkey: ok = readString(field.value, event.pubkey); break;
      case kContent: ok = readString(field.value, event.content); break;
      case kSig: ok = readString(field.value, event.sig); break;
      case kCreatedAt: ok = readInt(field.value, event.created_at); problem = "must be a 64-bit integer"; break;
      case kKind: ok = readInt(field.value, event.kind); problem = "must be a 64-bit integer"; break;
      case kTags: ok = readTags(field.value, event.tags); problem = "must be an array of arrays of strings"; break;
    }
    if (!ok) return memberError("event", field.key, problem);
  }
  // The id is derived from the other members, so it may be left out; whoever relies on
  // it compares it with computeId.
  for (size_t m = kPubkey; m < kEventMembers; m++)
    if (!seen[m]) return memberError("event", kEventMemberNames[m], "is missing");
  return event;
}

util::Result<Filter> decodeFilter(element value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS)
    return util::Status::error("invalid filter: not a JSON object");
  Filter filter;
  // The views point into the parsed document, which outlives this set because nothing here parses
  // again.
  std::set<std::string_view> seen;
  for (auto field : object) {
    std::string_view key = field.key;
    bool known = key == "ids" || key == "authors" || key == "kinds" || key == "since" ||
                 key == "until" || key == "limit" || key == "search" ||
                 (key.size() > 1 && key[0] == '#');
    // A lone "#" has no key after it and is skipped like any unknown name.
    if (!known) continue;
    // Recorded before the null test, so "ids":null followed by "ids":[] still counts as given
    // twice.
    if (!seen.insert(key).second) return memberError("filter", key, "appears twice");
    // null is what some clients write for a member they mean to leave out.
    if (field.value.is_null()) continue;
    bool ok = false;
    const char* problem = "must be an array of strings";
    if (key == "ids") {
      // emplace makes the list present before it is filled, so [] ends up as a present, empty
      // list, which matches nothing, rather than an absent one.
      ok = readStringList(field.value, filter.ids.emplace());
    } else if (key == "authors") {
      ok = readStringList(field.value, filter.authors.emplace());
    } else if (key == "kinds") {
      problem = "must be an array of 64-bit integers";
      ok = readIntList(field.value, filter.kinds.emplace());
    } else if (key == "since" || key == "until" || key == "limit") {
      problem = "must be a 64-bit integer";
      int64_t v = 0;
      ok = readInt(field.value, v);
      if (key == "since") filter.since = v;
      else if (key == "until") filter.until = v;
      else filter.limit = v;
    } else if (key == "search") {
      problem = "must be a string";
      ok = readString(field.value, filter.search);
    } else {
      // operator[] creates the entry even for an empty list, which keeps the condition present.
      // The "#" is cut off: "#e" is stored under "e".
      ok = readStringList(field.value, filter.tags[std::string(key.substr(1))]);
    }
    if (!ok) return memberError("filter", key, problem);
  }
  return filter;
}

}  // namespace detail

util::Result<Event> parseEvent(std::string_view json) {
  auto root = detail::parseJson(json);
  if (!root.ok()) return root.status();
  return detail::decodeEvent(*root);
}

util::Result<Filter> parseFilter(std::string_view json) {
  auto root = detail::parseJson(json);
  if (!root.ok()) return root.status();
  return detail::decodeFilter(*root);
}

}  // namespace tiervale::nostr
