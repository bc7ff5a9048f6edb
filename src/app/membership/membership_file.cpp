/*
 * Translates between the membership map and its JSON text, and reads and writes that text as a
 * whole file. Decoding folds keys and inviters to lower case and settles repeated keys; encoding
 * sorts, so equal maps give equal text whatever their hash order.
 */
#include "app/membership/membership_file.h"

#include "app/membership/atomic_file.h"

#include <simdjson.h>

#include <algorithm>
#include <vector>

#include "nostr/json_write.h"
#include "util/hex.h"

namespace tiervale::app {

util::Result<std::optional<std::string>> readMembershipFile(const std::string& path) {
  return readWholeFile(path);
}

// On an error out is left empty, never half filled, and merged is untouched, as its entries are
// gathered in a local list first. The map holds {"AB":"x","ab":"y","AB":"z"} as ab -> z: the
// second entry differs in spelling and goes to merged, the third repeats the first spelling and
// replaces its value.
util::Status decodeMembers(std::string_view json, Members& out, std::vector<WrittenEntry>* merged) {
  out.clear();
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, so the text is copied into a buffer with the
  // padding it needs.
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS)
    return util::Status::error(std::string("invalid JSON: ") + simdjson::error_message(err));
  if (root.is_null()) return {};
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS)
    return util::Status::error("not a JSON object of strings");
  // The spelling each lower-case key was first read in: a repeat in that spelling is the
  // same entry again (the last value wins), any other spelling is merged away.
  std::unordered_map<std::string, std::string_view> spelling;
  std::vector<WrittenEntry> left;
  for (auto [key, value] : object) {
    std::string_view inviter;
    if (value.get_string().get(inviter) != simdjson::SUCCESS) {
      std::string message = "the inviter of ";
      nostr::appendWireString(message, key);
      message += " is not a string";
      out.clear();
      return util::Status::error(std::move(message));
    }
    std::string lower = util::lowerHex(key);
    // lower is copied here because it is moved into out below. The views kept in spelling point
    // into the parser's own storage, so parser must live as long as this map.
    auto [first, fresh] = spelling.emplace(lower, key);
    if (!fresh && first->second != key) {
      left.push_back({std::string(key), std::string(inviter)});
      continue;
    }
    out.insert_or_assign(std::move(lower), util::lowerHex(inviter));
  }
  if (merged) merged->insert(merged->end(), left.begin(), left.end());
  return {};
}

std::string encodeMembers(const Members& members) {
  // Sorts pointers to the entries, which avoids copying the strings; they stay valid because the
  // map is not changed meanwhile.
  std::vector<const Members::value_type*> sorted;
  sorted.reserve(members.size());
  for (const auto& entry : members) sorted.push_back(&entry);
  // std::string compares as unsigned bytes: the byte order the file promises.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* entry : sorted) {
    // Only the opening brace is there before the first entry, so a longer text means a comma is
    // due. An empty map gives "{}".
    if (out.size() > 1) out += ',';
    nostr::appendWireString(out, entry->first);
    out += ':';
    nostr::appendWireString(out, entry->second);
  }
  out += '}';
  return out;
}

util::Status writeMembershipFile(const std::string& path, std::string_view content) {
  return replaceFile(path, content, FileAccess::KeepOrShared);
}

}  // namespace tiervale::app
