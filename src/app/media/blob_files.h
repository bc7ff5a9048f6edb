// The media directory (MEDIA_PATH): one file per blob, named by its SHA-256 and kept in a
// folder of the hash's first two digits ("ab/ab12..."), so no folder grows past a few
// thousand entries; uploads in progress in "tmp/".
//
// An upload is written to a temporary file while its SHA-256 is computed, synced, and
// renamed into place with the folder synced: a crash leaves either the whole blob or no
// blob, never part of one. Leftovers in "tmp/" from a crash are removed at open (and a
// file whose record a crash kept from being written, by the media service at start).
//
// Error texts name the call and the file with the system's message.
//
// Thread-safety: every member may be called from any thread; a BlobWriter belongs to one
// upload (one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "relay/http/file_body.h"
#include "util/status.h"

namespace tiervale::app {

// How many of a blob's first bytes are kept for sniffing its type.
inline constexpr size_t kSniffBytes = 64u << 10;
// An upload's bytes are handed to the disk in runs of this size as they arrive.
inline constexpr uint64_t kWritebackBytes = 4u << 20;

class BlobWriter {
 public:
  ~BlobWriter();  // removes the temporary file unless it was committed
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  util::Status write(std::string_view piece);
  // Syncs the file and gives the SHA-256 of everything written (lower-case hex).
  util::Result<std::string> finish();
  uint64_t size() const { return size_; }
  // The first kSniffBytes written.
  const std::string& head() const { return head_; }

 private:
  friend class BlobFiles;
  BlobWriter(std::string tmpPath, int fd);

  std::string tmpPath_;
  int fd_;
  EVP_MD_CTX* sha_;
  uint64_t size_ = 0;
  uint64_t flushed_ = 0;  // bytes handed to the disk's writeback so far
  std::string head_;
  bool committed_ = false;
};

class BlobFiles {
 public:
  explicit BlobFiles(std::string dir);

  // Makes the directory (and tmp/) if missing and clears tmp/.
  util::Status open();
  // A new temporary file for an upload.
  util::Result<std::unique_ptr<BlobWriter>> create();
  // Moves a finished upload into place as sha256's file (replacing a file already there:
  // the same bytes) and syncs the folder.
  util::Status commit(BlobWriter& writer, const std::string& sha256);
  // The blob's file opened for reading with its size; nullopt when there is none.
  util::Result<std::optional<std::pair<std::shared_ptr<const relay::OpenFile>, uint64_t>>> read(
      const std::string& sha256) const;
  // Deletes the blob's file (none there: success) and syncs the folder.
  util::Status remove(const std::string& sha256);
  // Calls fn with the hash of every blob file in the directory.
  util::Status forEach(const std::function<void(const std::string& sha256)>& fn) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string pathOf(const std::string& sha256) const;
  std::string dir_;
};

}  // namespace tiervale::app
