#include "app/membership/membership_journal.h"

#include <openssl/rand.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "app/membership/atomic_file.h"
#include "nostr/json_write.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

constexpr std::array<std::pair<IntentAction, std::string_view>, 6> kActions = {{
    {IntentAction::Invite, "invite"},
    {IntentAction::Join, "join"},
    {IntentAction::Leave, "leave"},
    {IntentAction::Remove, "remove"},
    {IntentAction::Ban, "ban"},
    {IntentAction::Purge, "purge"},
}};

std::optional<IntentAction> actionNamed(std::string_view name) {
  for (const auto& [action, text] : kActions)
    if (text == name) return action;
  return std::nullopt;
}

std::string newIntentId() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  nostr::appendWireString(out, value);
}

void appendIntent(std::string& out, const Intent& i) {
  out += "{\"id\":";
  nostr::appendWireString(out, i.id);
  appendField(out, "action", actionName(i.action));
  appendField(out, "by", i.by);
  appendField(out, "pubkey", i.pubkey);
  appendField(out, "code", i.code);
  out += ",\"keys\":[";
  for (size_t k = 0; k < i.keys.size(); ++k) {
    if (k) out += ',';
    nostr::appendWireString(out, i.keys[k]);
  }
  out += "],\"delete_events\":";
  out += i.deleteEvents ? "true" : "false";
  out += ",\"lift_ban\":";
  out += i.liftBan ? "true" : "false";
  out += ",\"tree_done\":";
  out += i.treeDone ? "true" : "false";
  appendField(out, "reason", i.reason);
  appendField(out, "door", i.door);
  out += ",\"at\":" + std::to_string(i.at) + "}";
}

bool readString(simdjson::dom::element item, const char* name, std::string& out) {
  std::string_view text;
  if (item[name].get_string().get(text) != simdjson::SUCCESS) return false;
  out = std::string(text);
  return true;
}

}  // namespace

std::string_view actionName(IntentAction action) {
  for (const auto& [a, text] : kActions)
    if (a == action) return text;
  return "?";
}

std::string membershipJournalPath(const std::string& membershipPath) {
  return (std::filesystem::path(membershipPath).parent_path() / "membership-journal.json").string();
}

MembershipJournal::MembershipJournal(std::string path) : path_(std::move(path)) {}

std::string MembershipJournal::encode(const Content& content) {
  std::string out = "{\"pending\":[";
  for (size_t i = 0; i < content.pending.size(); ++i) {
    if (i) out += ',';
    appendIntent(out, content.pending[i]);
  }
  out += "],\"removed\":[";
  for (size_t i = 0; i < content.removed.size(); ++i) {
    const RemovalRecord& r = content.removed[i];
    if (i) out += ',';
    out += "{\"pubkey\":";
    nostr::appendWireString(out, r.pubkey);
    appendField(out, "by", r.by);
    out += ",\"at\":" + std::to_string(r.at) + "}";
  }
  return out + "]}";
}

util::Result<MembershipJournal::Content> MembershipJournal::decode(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS)
    return util::Status::error(std::string("invalid JSON: ") + simdjson::error_message(err));
  const util::Status notJournal = util::Status::error("not a journal");
  simdjson::dom::array pending, removed;
  if (root["pending"].get_array().get(pending) != simdjson::SUCCESS ||
      root["removed"].get_array().get(removed) != simdjson::SUCCESS)
    return notJournal;
  Content out;
  for (simdjson::dom::element item : pending) {
    Intent i;
    std::string action;
    simdjson::dom::array keys;
    if (!readString(item, "id", i.id) || !readString(item, "action", action) ||
        !readString(item, "by", i.by) || !readString(item, "pubkey", i.pubkey) ||
        !readString(item, "code", i.code) || !readString(item, "reason", i.reason) ||
        !readString(item, "door", i.door) || item["keys"].get_array().get(keys) != simdjson::SUCCESS ||
        item["delete_events"].get_bool().get(i.deleteEvents) != simdjson::SUCCESS ||
        item["lift_ban"].get_bool().get(i.liftBan) != simdjson::SUCCESS ||
        item["tree_done"].get_bool().get(i.treeDone) != simdjson::SUCCESS ||
        item["at"].get_int64().get(i.at) != simdjson::SUCCESS)
      return notJournal;
    std::optional<IntentAction> named = actionNamed(action);
    if (!named) return notJournal;
    i.action = *named;
    for (simdjson::dom::element k : keys) {
      std::string_view text;
      if (k.get_string().get(text) != simdjson::SUCCESS) return notJournal;
      i.keys.emplace_back(util::lowerHex(text));
    }
    i.by = util::lowerHex(i.by);
    i.pubkey = util::lowerHex(i.pubkey);
    out.pending.push_back(std::move(i));
  }
  for (simdjson::dom::element item : removed) {
    RemovalRecord r;
    if (!readString(item, "pubkey", r.pubkey) || !readString(item, "by", r.by) ||
        item["at"].get_int64().get(r.at) != simdjson::SUCCESS)
      return notJournal;
    r.pubkey = util::lowerHex(r.pubkey);
    r.by = util::lowerHex(r.by);
    out.removed.push_back(std::move(r));
  }
  return out;
}

util::Status MembershipJournal::load() {
  std::lock_guard lock(mu_);
  auto text = readWholeFile(path_);
  if (!text.ok()) return text.status();
  content_ = {};
  if (!text->has_value()) return {};
  auto content = decode(**text);
  if (!content.ok()) return util::Status::wrap("decode " + path_, content.status());
  content_ = std::move(*content);
  return {};
}

util::Status MembershipJournal::save(const Content& next) {
  if (util::Status st = replaceFile(path_, encode(next), FileAccess::OwnerOnly); !st.ok()) return st;
  content_ = next;
  return {};
}

util::Result<std::string> MembershipJournal::record(Intent intent) {
  if (intent.id.empty()) intent.id = newIntentId();
  std::lock_guard lock(mu_);
  Content next = content_;
  auto it = std::find_if(next.pending.begin(), next.pending.end(),
                         [&](const Intent& i) { return i.id == intent.id; });
  const std::string id = intent.id;
  if (it != next.pending.end()) *it = std::move(intent);
  else next.pending.push_back(std::move(intent));
  if (util::Status st = save(next); !st.ok()) return st;
  return id;
}

util::Status MembershipJournal::finish(const std::string& id, const std::vector<RemovalRecord>& removals,
                                       const std::vector<std::string>& rejoined) {
  std::lock_guard lock(mu_);
  Content next = content_;
  std::erase_if(next.pending, [&](const Intent& i) { return i.id == id; });
  std::unordered_set<std::string> replaced(rejoined.begin(), rejoined.end());
  for (const RemovalRecord& r : removals) replaced.insert(r.pubkey);
  std::erase_if(next.removed, [&](const RemovalRecord& r) { return replaced.contains(r.pubkey); });
  next.removed.insert(next.removed.end(), removals.begin(), removals.end());
  if (next.removed.size() > kRemovalsKept)
    next.removed.erase(next.removed.begin(), next.removed.end() - static_cast<ptrdiff_t>(kRemovalsKept));
  util::Status st = save(next);
  if (!st.ok()) content_ = std::move(next);
  return st;
}

std::vector<Intent> MembershipJournal::pending() const {
  std::lock_guard lock(mu_);
  return content_.pending;
}

std::optional<RemovalRecord> MembershipJournal::removalOf(const std::string& key) const {
  const std::string k = util::lowerHex(key);
  std::lock_guard lock(mu_);
  for (auto it = content_.removed.rbegin(); it != content_.removed.rend(); ++it)
    if (it->pubkey == k) return *it;
  return std::nullopt;
}

}  // namespace tiervale::app
