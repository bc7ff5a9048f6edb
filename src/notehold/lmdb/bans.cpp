/*
 * Encodes moderators' bans for one LMDB table, reads them back and decides whether a change is
 * allowed. A change passes through in stages: a prepare function validates it without a
 * transaction and builds a request, admitBanChange checks that request against the table, and
 * writeBanChange then alters the table. Bad input is recorded in the request's refused status,
 * which has to be looked at before the other stages. Lookups treat a missing table as one without
 * bans.
 */
#include "notehold/lmdb/bans.h"

#include <fmt/format.h>

#include "notehold/binary/big_endian.h"
#include "notehold/lmdb/write_request.h"
#include "util/hex.h"

namespace tiervale::notehold {

const util::Status ErrBannedEvent = util::Status::error("blocked: this event was removed by a moderator");
const util::Status ErrBanListFull = util::Status::error("ban list is full");
const util::Status ErrNoSuchBan = util::Status::error("no such ban");

namespace lmdb {
namespace {

// The fixed part of a value: 4 bytes of time, two keys of 32 and a 2-byte reason length.
constexpr size_t kHeader = 70;
const std::string kNobody(32, '\0');

// 32 raw bytes of 64 hex digits; "" for "" (nobody); nullopt for anything else.
std::optional<std::string> raw32(std::string_view hex) {
  if (hex.empty()) return std::string();
  if (!util::isHex(hex, 64)) return std::nullopt;
  return util::hexDecode(hex);
}

std::string hexOrEmpty(std::string_view raw) {
  return raw == kNobody ? std::string() : util::hexEncode(raw);
}

// key must not be empty, since its first byte is read unchecked. The result owns its strings, so
// it outlives the transaction that key and value point into.
Ban decodeBan(std::string_view key, std::string_view value) {
  Ban ban;
  ban.type = static_cast<BanType>(static_cast<uint8_t>(key[0]));
  ban.value = util::hexEncode(key.substr(1));
  if (value.size() < kHeader) return ban;  // written by nothing of ours; keep the key
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  ban.createdAt = binary::getU32(p);
  ban.by = hexOrEmpty(value.substr(4, 32));
  ban.subject = hexOrEmpty(value.substr(36, 32));
  size_t n = binary::getU16(p + 68);
  // Never reads past the value: if 20 reason bytes are announced but the value is 80 bytes long,
  // the 10 present are taken.
  ban.reason = std::string(value.substr(kHeader, std::min(n, value.size() - kHeader)));
  return ban;
}

// False means either absent or failed, so callers must look at rc: MDB_NOTFOUND is the first case,
// any other code the second.
bool present(MDB_txn* txn, const Layout& layout, std::string_view key, int& rc) {
  MDB_val k = toVal(key), v;
  rc = mdb_get(txn, layout.bans, &k, &v);
  return rc == 0;
}

}  // namespace

// Gives 33 bytes, the type and then 32 raw bytes. The leading type keeps the bans of one type next
// to each other, which readBans relies on.
std::string banKey(BanType type, std::string_view value) {
  if (!util::isHex(value, 64)) return {};
  return std::string(1, static_cast<char>(type)) + *util::hexDecode(value);
}

Result<std::string> encodeBan(const Ban& ban) {
  if (banKey(ban.type, ban.value).empty())
    return Status::error(fmt::format("invalid ban: '{}' is not 64 hex digits", ban.value));
  auto by = raw32(ban.by);
  auto subject = raw32(ban.subject);
  // Tests for nullopt, not for an empty string: a blank by or subject is valid and is stored as
  // kNobody.
  if (!by || !subject) return Status::error("invalid ban: a key is not 64 hex digits");
  if (ban.reason.size() > kMaxBanReasonBytes)
    return Status::error(fmt::format("invalid ban: the reason is longer than {} bytes", kMaxBanReasonBytes));
  // The field is a u32, so without this check 4294967296 would be stored as 0.
  if (ban.createdAt < 0 || ban.createdAt > 4294967295) return Status::error("invalid ban: time out of range");
  std::string out(kHeader, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  binary::putU32(p, static_cast<uint32_t>(ban.createdAt));
  out.replace(4, 32, by->empty() ? kNobody : *by);
  out.replace(36, 32, subject->empty() ? kNobody : *subject);
  // Written before the reason is appended, because growing the string may move its buffer and
  // leave p dangling. The cast needs kMaxBanReasonBytes to be at most 65535.
  binary::putU16(p + 68, static_cast<uint16_t>(ban.reason.size()));
  out += ban.reason;
  return out;
}

Status checkNotBanned(MDB_txn* txn, const Layout& layout, std::string_view key) {
  if (key.empty() || !layout.hasBans) return {};
  int rc = 0;
  if (present(txn, layout, key, rc)) return ErrBannedEvent;
  // A failed lookup must not let a banned event back in.
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_get", rc);
  return {};
}

// Looks for the key before counting, so a ban already listed can be updated when the list is full.
// With maxBans 2 and two entries, a third key is refused but either existing one passes. The count
// covers all types together.
Status admitBanPut(MDB_txn* txn, const Layout& layout, std::string_view key, uint64_t maxBans) {
  int rc = 0;
  if (present(txn, layout, key, rc)) return {};
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_get", rc);
  Result<uint64_t> n = countBans(txn, layout);
  if (!n.ok()) return n.status();
  if (*n >= maxBans) return ErrBanListFull;
  return {};
}

Status admitBanRemoval(MDB_txn* txn, const Layout& layout, std::string_view key) {
  int rc = 0;
  if (present(txn, layout, key, rc)) return {};
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_get", rc);
  return ErrNoSuchBan;
}

Result<std::optional<Ban>> readBan(MDB_txn* txn, const Layout& layout, BanType type,
                                   std::string_view value) {
  std::string key = banKey(type, value);
  if (key.empty() || !layout.hasBans) return std::optional<Ban>();
  MDB_val k = toVal(key), v;
  int rc = mdb_get(txn, layout.bans, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<Ban>();
  if (rc) return lmdbError("mdb_get", rc);
  return std::optional<Ban>(decodeBan(key, fromVal(v)));
}

// Seeks with the bare type byte, which sorts before the longer keys starting with it, and walks
// forward until the type changes.
Result<std::vector<Ban>> readBans(MDB_txn* txn, const Layout& layout, BanType type) {
  std::vector<Ban> bans;
  if (!layout.hasBans) return bans;
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, layout.bans, &cur)) return lmdbError("mdb_cursor_open", rc);
  const std::string first(1, static_cast<char>(type));
  MDB_val k = toVal(first), v;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    std::string_view key = fromVal(k);
    // Leaves rc at 0, so stopping at another type's key is not reported as an error below.
    if (key.size() != 33 || key[0] != first[0]) break;
    bans.push_back(decodeBan(key, fromVal(v)));
  }
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdbError("mdb_cursor_get", rc);
  return bans;
}

Result<uint64_t> countBans(MDB_txn* txn, const Layout& layout) {
  if (!layout.hasBans) return uint64_t{0};
  MDB_stat st;
  if (int rc = mdb_stat(txn, layout.bans, &st)) return lmdbError("mdb_stat", rc);
  return uint64_t{st.ms_entries};
}

// done is stored before validation, so a refused request still carries the callback that has to
// receive its status.
WriteRequest prepareBanPut(const Ban& ban, uint64_t maxBans, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::PutBan;
  r.done = std::move(done);
  Result<std::string> value = encodeBan(ban);
  if (!value.ok()) {
    r.refused = value.status();
    return r;
  }
  r.banKey = banKey(ban.type, ban.value);
  r.banValue = std::move(value).value();
  r.maxBans = maxBans;
  return r;
}

WriteRequest prepareBanRemoval(BanType type, std::string_view value, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::RemoveBan;
  r.done = std::move(done);
  r.banKey = banKey(type, value);
  // A malformed value can have no key in the table, so the answer is known without a lookup.
  if (r.banKey.empty()) r.refused = ErrNoSuchBan;
  return r;
}

// Any operation other than PutBan is taken for a removal, so callers must pass ban requests only.
Status admitBanChange(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  return r.op == WriteRequest::Op::PutBan ? admitBanPut(txn, layout, r.banKey, r.maxBans)
                                          : admitBanRemoval(txn, layout, r.banKey);
}

Status writeBanChange(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  MDB_val key = toVal(r.banKey);
  if (r.op == WriteRequest::Op::PutBan) {
    MDB_val value = toVal(r.banValue);
    // Flags of 0 let the put overwrite the value of an existing key.
    if (int rc = mdb_put(txn, layout.bans, &key, &value, 0)) return lmdbError("mdb_put", rc);
    return {};
  }
  // A missing key is an LMDB error here, whereas admitBanRemoval reports it as ErrNoSuchBan; hence
  // that check comes first.
  if (int rc = mdb_del(txn, layout.bans, &key, nullptr)) return lmdbError("mdb_del", rc);
  return {};
}

}  // namespace lmdb
}  // namespace tiervale::notehold
