// Media blobs' owners, kept in the database itself (the table "blobs") beside the ban list,
// so that they last across restarts and backups as the events do. The bytes live in a
// directory of files named by hash (the app's media store); this table says who uploaded
// which blob, its size, type and times. A blob uploaded by two keys is one entry with two
// owners; it is gone from the table when its last owner goes.
//
// The store enforces the bounds the caller gives in the same transaction that counts the
// bytes, so two uploads at once cannot both slip under a quota.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace tiervale::notehold {

// One owner's hold on a blob.
struct BlobOwnership {
  std::string sha256;  // 64 hex digits (stored as 32 bytes, read back in lower case)
  std::string owner;   // the uploader's key, 64 hex digits
  uint64_t size = 0;
  std::string type;    // MIME type, at most kMaxBlobTypeBytes
  int64_t uploaded = 0;  // unix seconds: when this owner uploaded it
  std::string extension;  // the file extension its URLs carry ("png"), at most kMaxBlobTypeBytes
};

struct BlobRecord {
  std::string sha256;
  uint64_t size = 0;
  std::string type;
  std::string extension;
  int64_t created = 0;              // when its first owner uploaded it
  std::vector<std::string> owners;  // in the order of their keys
};

// Bounds of an added ownership; 0: none.
struct BlobBounds {
  uint64_t ownerBytes = 0;  // the bytes of the blobs one owner holds, the new one included
  uint64_t totalBytes = 0;  // the bytes of every blob stored, each counted once
};

struct BlobTotals {
  uint64_t blobs = 0;
  uint64_t bytes = 0;
};

inline constexpr size_t kMaxBlobTypeBytes = 255;

// "media storage is full": a new blob past BlobBounds::totalBytes.
extern const util::Status ErrMediaFull;
// "quota exceeded: ...": an owner past BlobBounds::ownerBytes.
extern const util::Status ErrBlobQuota;
// "no such blob": removing an ownership that is not there.
extern const util::Status ErrNoSuchBlob;

}  // namespace tiervale::notehold
