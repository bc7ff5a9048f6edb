#include "app/membership/invite_codes.h"

#include <openssl/rand.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/membership/atomic_file.h"
#include "nostr/json_write.h"
#include "util/hex.h"
#include "util/logger.h"

namespace tiervale::app {

const util::Status ErrUnknownCode = util::Status::error("unknown invite code");
const util::Status ErrExpiredCode = util::Status::error("expired invite code");

// The directory part alone is kept: data/users.json gives data/invite-codes.json, and a bare
// users.json gives invite-codes.json in the working directory.
std::string inviteCodesPath(const std::string& membershipPath) {
  return (std::filesystem::path(membershipPath).parent_path() / "invite-codes.json").string();
}

std::string newInviteCode() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[24];
  // A guessable code would let anyone in: without a working random source, stop.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    // Three bytes form 24 bits, read from the top as four 6-bit indexes, so 24 bytes give 32
    // characters with nothing left to pad. The bytes 0, 0, 1 give AAAB.
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

InviteCodes::InviteCodes(std::string path, int64_t maxAge) : path_(std::move(path)), maxAge_(maxAge) {}

std::string InviteCodes::encode(const std::vector<InviteCode>& codes) {
  std::string out = "[";
  for (const InviteCode& c : codes) {
    // Before the first object the text is just the bracket, so anything longer needs a comma; no
    // codes give [].
    if (out.size() > 1) out += ',';
    out += "{\"code\":";
    nostr::appendWireString(out, c.code);
    out += ",\"inviter\":";
    nostr::appendWireString(out, c.inviter);
    out += ",\"created_at\":" + std::to_string(c.createdAt);
    out += ",\"expires_at\":" + std::to_string(c.expiresAt) + "}";
  }
  return out + "]";
}

util::Result<std::vector<InviteCode>> InviteCodes::decode(std::string_view json) {
  simdjson::dom::parser parser;
  // simdjson may read a little past the end of its input, so the text is copied into a buffer with
  // room for that.
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS)
    return util::Status::error(std::string("invalid JSON: ") + simdjson::error_message(err));
  simdjson::dom::array items;
  const util::Status notCodes = util::Status::error("not an array of codes");
  if (root.get_array().get(items) != simdjson::SUCCESS) return notCodes;
  std::vector<InviteCode> out;
  for (simdjson::dom::element item : items) {
    std::string_view code, inviter;
    int64_t created = 0, expires = 0;
    // One entry with a missing or mistyped member refuses the whole text, so load never takes over
    // part of a list.
    if (item["code"].get_string().get(code) != simdjson::SUCCESS ||
        item["inviter"].get_string().get(inviter) != simdjson::SUCCESS ||
        item["created_at"].get_int64().get(created) != simdjson::SUCCESS ||
        item["expires_at"].get_int64().get(expires) != simdjson::SUCCESS)
      return notCodes;
    // issue compares inviters byte for byte with a lower-case key, so the case is settled here.
    out.push_back({std::string(code), util::lowerHex(inviter), created, expires});
  }
  return out;
}

util::Status InviteCodes::load() {
  std::lock_guard lock(mu_);
  auto content = readWholeFile(path_);
  if (!content.ok()) return content.status();
  // Cleared before decoding: a missing file and one that fails to decode both leave no codes in
  // memory.
  codes_.clear();
  if (!content->has_value()) return {};
  auto codes = decode(**content);
  if (!codes.ok()) return util::Status::wrap("decode " + path_, codes.status());
  codes_ = std::move(*codes);
  return {};
}

util::Status InviteCodes::save(int64_t now) {
  // With maxAge_ 100, a code made at 0 expires at 100 and is dropped by the first save at 200 or
  // later.
  std::erase_if(codes_, [&](const InviteCode& c) { return c.expiresAt <= now - maxAge_; });
  return replaceFile(path_, encode(codes_), FileAccess::OwnerOnly);
}

util::Result<std::string> InviteCodes::issue(const std::string& inviter, std::optional<int64_t> mayHold,
                                             int64_t now) {
  const std::string owner = util::lowerHex(inviter);
  std::lock_guard lock(mu_);
  if (mayHold) {
    int64_t held = 0;
    const InviteCode* oldest = nullptr;
    for (const InviteCode& c : codes_) {
      // Expired codes can still be in the list, but they neither count against the bound nor get
      // handed out.
      if (c.inviter != owner || c.expiresAt <= now) continue;
      if (oldest == nullptr) oldest = &c;
      ++held;
    }
    // With a bound of 2 and two live codes, the older one is returned and nothing is written.
    if (oldest != nullptr && held >= *mayHold) return oldest->code;
  }
  codes_.push_back({newInviteCode(), owner, now, now + maxAge_});
  if (util::Status st = save(now); !st.ok()) {
    // The new code expires after now, so save's pruning has not dropped it and it is still the
    // last one.
    codes_.pop_back();
    return st;
  }
  return codes_.back().code;
}

util::Status InviteCodes::claim(const std::string& code, int64_t now,
                                const std::function<util::Status(const InviteCode&)>& admit,
                                util::Status* written) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const InviteCode& c) { return c.code == code; });
  if (it == codes_.end()) return ErrUnknownCode;
  if (it->expiresAt <= now) return ErrExpiredCode;
  if (util::Status st = admit(*it); !st.ok()) return st;
  codes_.erase(it);
  if (util::Status st = save(now); !st.ok()) {
    util::logDiagnostic("", "invite codes not written after a claim (the code stays used while the "
                            "relay runs): " + st.message());
    if (written) *written = st;
  }
  return {};
}

std::vector<InviteCode> InviteCodes::held(const std::string& inviter, int64_t now) const {
  const std::string owner = util::lowerHex(inviter);
  std::lock_guard lock(mu_);
  std::vector<InviteCode> out;
  for (const InviteCode& c : codes_)
    if (c.inviter == owner && c.expiresAt > now) out.push_back(c);
  return out;
}

util::Status InviteCodes::withdraw(const std::string& inviter, const std::string& code, int64_t now) {
  const std::string owner = util::lowerHex(inviter);
  std::lock_guard lock(mu_);
  auto it = std::find_if(codes_.begin(), codes_.end(),
                         [&](const InviteCode& c) { return c.code == code && c.inviter == owner; });
  if (it == codes_.end()) return ErrUnknownCode;
  InviteCode taken = *it;
  size_t at = static_cast<size_t>(it - codes_.begin());
  codes_.erase(it);
  if (util::Status st = save(now); !st.ok()) {
    codes_.insert(codes_.begin() + static_cast<std::ptrdiff_t>(std::min(at, codes_.size())), std::move(taken));
    return st;
  }
  return {};
}

util::Status InviteCodes::drop(const std::string& code, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const InviteCode& c) { return c.code == code; });
  if (it == codes_.end()) return {};
  codes_.erase(it);
  return save(now);
}

// Returns a copy, which stays valid once the lock is released. Expiry is not checked, so an
// expired code that is still held is found too.
std::optional<InviteCode> InviteCodes::find(const std::string& code) const {
  std::lock_guard lock(mu_);
  for (const InviteCode& c : codes_)
    if (c.code == code) return c;
  return std::nullopt;
}

}  // namespace tiervale::app
