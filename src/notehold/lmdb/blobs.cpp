#include "notehold/lmdb/blobs.h"

#include <algorithm>

#include "notehold/binary/big_endian.h"
#include "notehold/lmdb/write_request.h"
#include "util/hex.h"

namespace tiervale::notehold {

const util::Status ErrMediaFull = util::Status::error("media storage is full");
const util::Status ErrBlobQuota = util::Status::error("quota exceeded: your uploads take all the space you are given");
const util::Status ErrNoSuchBlob = util::Status::error("no such blob");

namespace lmdb {
namespace {

const std::string kTotalsKey = "s";

void putU64(uint8_t* p, uint64_t v) {
  binary::putU32(p, static_cast<uint32_t>(v >> 32));
  binary::putU32(p + 4, static_cast<uint32_t>(v));
}
uint64_t getU64(const uint8_t* p) { return uint64_t{binary::getU32(p)} << 32 | binary::getU32(p + 4); }

std::string raw(std::string_view hex) { return util::hexDecode(hex).value_or(std::string()); }

std::string blobKey(std::string_view sha) { return "b" + raw(sha); }
std::string ownerKey(std::string_view sha, std::string_view owner) { return "o" + raw(sha) + raw(owner); }
std::string listKey(std::string_view owner, std::string_view sha) { return "p" + raw(owner) + raw(sha); }

std::string u32Value(int64_t t) {
  std::string out(4, '\0');
  binary::putU32(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(std::clamp<int64_t>(t, 0, UINT32_MAX)));
  return out;
}

// rc 0 with the value, MDB_NOTFOUND, or an error.
int get(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view& value) {
  MDB_val k = toVal(key), v;
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == 0) value = fromVal(v);
  return rc;
}

Status put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
  MDB_val k = toVal(key), v = toVal(value);
  if (int rc = mdb_put(txn, dbi, &k, &v, 0)) return lmdbError("mdb_put", rc);
  return {};
}

Status del(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = toVal(key);
  if (int rc = mdb_del(txn, dbi, &k, nullptr)) return lmdbError("mdb_del", rc);
  return {};
}

BlobRecord decodeBlob(std::string_view key, std::string_view value) {
  BlobRecord b;
  b.sha256 = util::hexEncode(key.substr(1));
  if (value.size() < 13) return b;
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  b.size = getU64(p);
  b.created = binary::getU32(p + 8);
  size_t n = value.size() > 12 ? std::min<size_t>(p[12], value.size() - 13) : 0;
  b.extension = std::string(value.substr(13, n));
  b.type = std::string(value.substr(std::min(value.size(), 13 + n)));
  return b;
}

// Calls fn(key, value) for every key of the table that starts with prefix, in order.
template <typename Fn>
Status scan(MDB_txn* txn, MDB_dbi dbi, std::string_view prefix, Fn fn) {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cur)) return lmdbError("mdb_cursor_open", rc);
  MDB_val k = toVal(prefix), v;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    std::string_view key = fromVal(k);
    if (key.substr(0, prefix.size()) != prefix) break;
    fn(key, fromVal(v));
  }
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdbError("mdb_cursor_get", rc);
  return {};
}

Result<BlobTotals> totals(MDB_txn* txn, const Layout& layout) {
  BlobTotals t;
  std::string_view v;
  int rc = get(txn, layout.blobs, kTotalsKey, v);
  if (rc == MDB_NOTFOUND) return t;
  if (rc) return lmdbError("mdb_get", rc);
  if (v.size() >= 16) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    t.blobs = getU64(p);
    t.bytes = getU64(p + 8);
  }
  return t;
}

Status putTotals(MDB_txn* txn, const Layout& layout, const BlobTotals& t) {
  std::string v(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(v.data());
  putU64(p, t.blobs);
  putU64(p + 8, t.bytes);
  return put(txn, layout.blobs, kTotalsKey, v);
}

// The bytes of the blobs owner holds.
Result<uint64_t> ownerBytes(MDB_txn* txn, const Layout& layout, std::string_view owner) {
  uint64_t sum = 0;
  Status lookup;
  Status s = scan(txn, layout.blobs, "p" + raw(owner), [&](std::string_view key, std::string_view) {
    std::string_view v;
    int rc = get(txn, layout.blobs, "b" + std::string(key.substr(33)), v);
    if (rc == 0 && v.size() >= 8) sum += getU64(reinterpret_cast<const uint8_t*>(v.data()));
    else if (rc != MDB_NOTFOUND && lookup.ok()) lookup = lmdbError("mdb_get", rc);
  });
  if (!s.ok()) return s;
  if (!lookup.ok()) return lookup;
  return sum;
}

Status lookupError(int rc) { return rc == 0 || rc == MDB_NOTFOUND ? Status() : lmdbError("mdb_get", rc); }

}  // namespace

Status checkBlobOwnership(const BlobOwnership& o) {
  if (!util::isHex(o.sha256, 64) || !util::isHex(o.owner, 64))
    return Status::error("invalid blob: a hash or key is not 64 hex digits");
  if (o.type.size() > kMaxBlobTypeBytes || o.extension.size() > kMaxBlobTypeBytes)
    return Status::error("invalid blob: the type is too long");
  return {};
}

Status admitBlobOwnerAdd(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  const BlobOwnership& o = r.blob;
  std::string_view v;
  int rc = get(txn, layout.blobs, ownerKey(o.sha256, o.owner), v);
  if (rc == 0) return {};
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_get", rc);
  rc = get(txn, layout.blobs, blobKey(o.sha256), v);
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdbError("mdb_get", rc);
  if (rc == MDB_NOTFOUND && r.blobBounds.totalBytes) {
    Result<BlobTotals> t = totals(txn, layout);
    if (!t.ok()) return t.status();
    if (t->bytes + o.size > r.blobBounds.totalBytes) return ErrMediaFull;
  }
  if (r.blobBounds.ownerBytes) {
    Result<uint64_t> held = ownerBytes(txn, layout, o.owner);
    if (!held.ok()) return held.status();
    if (*held + o.size > r.blobBounds.ownerBytes) return ErrBlobQuota;
  }
  return {};
}

Status writeBlobOwnerAdd(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  const BlobOwnership& o = r.blob;
  std::string_view v;
  int rc = get(txn, layout.blobs, ownerKey(o.sha256, o.owner), v);
  if (rc == 0) return {};
  if (rc != MDB_NOTFOUND) return lmdbError("mdb_get", rc);
  rc = get(txn, layout.blobs, blobKey(o.sha256), v);
  if (rc == MDB_NOTFOUND) {
    std::string value(12, '\0');
    auto* p = reinterpret_cast<uint8_t*>(value.data());
    putU64(p, o.size);
    binary::putU32(p + 8, static_cast<uint32_t>(std::clamp<int64_t>(o.uploaded, 0, UINT32_MAX)));
    value += static_cast<char>(o.extension.size());
    value += o.extension;
    value += o.type;
    if (Status s = put(txn, layout.blobs, blobKey(o.sha256), value); !s.ok()) return s;
    Result<BlobTotals> t = totals(txn, layout);
    if (!t.ok()) return t.status();
    t->blobs++;
    t->bytes += o.size;
    if (Status s = putTotals(txn, layout, *t); !s.ok()) return s;
  } else if (rc) {
    return lmdbError("mdb_get", rc);
  }
  std::string uploaded = u32Value(o.uploaded);
  if (Status s = put(txn, layout.blobs, ownerKey(o.sha256, o.owner), uploaded); !s.ok()) return s;
  return put(txn, layout.blobs, listKey(o.owner, o.sha256), uploaded);
}

Status admitBlobOwnerRemoval(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  std::string_view v;
  int rc = get(txn, layout.blobs, ownerKey(r.blob.sha256, r.blob.owner), v);
  if (rc == MDB_NOTFOUND) return ErrNoSuchBlob;
  return lookupError(rc);
}

Status writeBlobOwnerRemoval(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  const BlobOwnership& o = r.blob;
  if (Status s = del(txn, layout.blobs, ownerKey(o.sha256, o.owner)); !s.ok()) return s;
  if (Status s = del(txn, layout.blobs, listKey(o.owner, o.sha256)); !s.ok()) return s;
  bool owned = false;
  Status s = scan(txn, layout.blobs, "o" + raw(o.sha256), [&](std::string_view, std::string_view) { owned = true; });
  if (!s.ok() || owned) return s;
  std::string_view v;
  int rc = get(txn, layout.blobs, blobKey(o.sha256), v);
  if (rc) return lookupError(rc);
  uint64_t size = decodeBlob(blobKey(o.sha256), v).size;
  if (Status d = del(txn, layout.blobs, blobKey(o.sha256)); !d.ok()) return d;
  Result<BlobTotals> t = totals(txn, layout);
  if (!t.ok()) return t.status();
  t->blobs -= std::min<uint64_t>(t->blobs, 1);
  t->bytes -= std::min(t->bytes, size);
  return putTotals(txn, layout, *t);
}

Result<std::optional<BlobRecord>> readBlob(MDB_txn* txn, const Layout& layout, std::string_view sha256) {
  if (!layout.hasBlobs || !util::isHex(sha256, 64)) return std::optional<BlobRecord>();
  std::string key = blobKey(sha256);
  std::string_view v;
  int rc = get(txn, layout.blobs, key, v);
  if (rc == MDB_NOTFOUND) return std::optional<BlobRecord>();
  if (rc) return lmdbError("mdb_get", rc);
  BlobRecord b = decodeBlob(key, v);
  Status s = scan(txn, layout.blobs, "o" + raw(sha256), [&](std::string_view k, std::string_view) {
    b.owners.push_back(util::hexEncode(k.substr(33)));
  });
  if (!s.ok()) return s;
  return std::optional<BlobRecord>(std::move(b));
}

Result<std::vector<BlobOwnership>> readOwnerBlobs(MDB_txn* txn, const Layout& layout,
                                                  std::string_view owner, int64_t since, int64_t until) {
  std::vector<BlobOwnership> out;
  if (!layout.hasBlobs || !util::isHex(owner, 64)) return out;
  Status lookup;
  Status s = scan(txn, layout.blobs, "p" + raw(owner), [&](std::string_view key, std::string_view value) {
    if (value.size() < 4) return;
    int64_t uploaded = binary::getU32(reinterpret_cast<const uint8_t*>(value.data()));
    if (uploaded < since || uploaded > until) return;
    std::string bkey = "b" + std::string(key.substr(33));
    std::string_view v;
    int rc = get(txn, layout.blobs, bkey, v);
    if (rc) {
      if (lookup.ok()) lookup = lookupError(rc);
      return;
    }
    BlobRecord b = decodeBlob(bkey, v);
    out.push_back({b.sha256, util::hexEncode(key.substr(1, 32)), b.size, b.type, uploaded, b.extension});
  });
  if (!s.ok()) return s;
  if (!lookup.ok()) return lookup;
  std::stable_sort(out.begin(), out.end(),
                   [](const BlobOwnership& a, const BlobOwnership& b) { return a.uploaded > b.uploaded; });
  return out;
}

Result<BlobTotals> readBlobTotals(MDB_txn* txn, const Layout& layout) {
  if (!layout.hasBlobs) return BlobTotals{};
  return totals(txn, layout);
}

WriteRequest prepareBlobOwnerAdd(const BlobOwnership& blob, BlobBounds bounds, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::AddBlobOwner;
  r.done = std::move(done);
  r.refused = checkBlobOwnership(blob);
  r.blob = blob;
  r.blobBounds = bounds;
  return r;
}

WriteRequest prepareBlobOwnerRemoval(const std::string& sha256, const std::string& owner, WriteCallback done) {
  WriteRequest r;
  r.op = WriteRequest::Op::RemoveBlobOwner;
  r.done = std::move(done);
  r.blob.sha256 = sha256;
  r.blob.owner = owner;
  if (!checkBlobOwnership(r.blob).ok()) r.refused = ErrNoSuchBlob;
  return r;
}

Status admitBlobChange(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  return r.op == WriteRequest::Op::AddBlobOwner ? admitBlobOwnerAdd(txn, layout, r)
                                                : admitBlobOwnerRemoval(txn, layout, r);
}

Status writeBlobChange(MDB_txn* txn, const Layout& layout, const WriteRequest& r) {
  return r.op == WriteRequest::Op::AddBlobOwner ? writeBlobOwnerAdd(txn, layout, r)
                                                : writeBlobOwnerRemoval(txn, layout, r);
}

}  // namespace lmdb
}  // namespace tiervale::notehold
