// The community's media: members upload blobs (Blossom), anyone who knows a hash fetches
// it (or members only, MEDIA_READ_ACCESS=members), uploaders and the moderators above them
// delete. The bytes are files of BlobFiles; who owns what lives in the store's blob table,
// whose bounds (a member's total, everyone's total) are counted inside its write. One
// lock orders the moves of files with the table's changes, so a file is never removed
// while a new owner of it is being recorded.
//
// Every action logs one line on standard output ("media: blob uploaded", "media: blob
// deleted", with sha256, by and the owners dropped).
//
// Thread-safety: every member may be called from any number of threads at once.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/media/blob_files.h"
#include "app/membership/removal_steps.h"
#include "app/moderation/authority.h"
#include "app/settings.h"
#include "notehold/lmdb_backend.h"
#include "util/logger.h"

namespace tiervale::app {

struct MediaMetrics {
  explicit MediaMetrics(prometheus::Registry& registry);
  prometheus::Counter& uploads;        // blobs taken
  prometheus::Counter& uploadedBytes;  // their bytes
  prometheus::Family<prometheus::Counter>& refusals;  // by reason
  prometheus::Counter& refused(const std::string& reason);
};

// A refusal, as a Blossom error answer gives it: the status and the X-Reason.
struct MediaRefusal {
  int status = 400;
  std::string reason;
  std::string metric;  // the refusal's label in the metrics ("" for none)
};

struct UploadHeader {
  std::string authorization;
  std::string clientAddress;
  std::optional<uint64_t> length;  // Content-Length when given
  std::string sha256;              // X-SHA-256 when given (lower-case), else ""
};

// One upload under way: takes the body, then stores it.
class MediaUpload {
 public:
  virtual ~MediaUpload() = default;
  virtual util::Status write(std::string_view piece) = 0;
  // The stored blob, or why not.
  virtual util::Result<notehold::BlobOwnership> finish(MediaRefusal& refusal) = 0;
};

class MediaService {
 public:
  MediaService(const Settings& settings, notehold::LMDBBackend& db, const Moderator& moderator,
               const util::Logger& log, MediaMetrics* metrics, bool replica);

  // Opens the directory (BlobFiles::open) and removes the files no record names.
  util::Status open();

  // Whether an upload may start: the authorization (t upload, and an x tag), a member's
  // key, the size against the bounds, a free upload slot of the address. The upload, or
  // nullptr with refusal filled in.
  std::unique_ptr<MediaUpload> startUpload(const UploadHeader& header, MediaRefusal& refusal);
  // BUD-06: whether an upload of that hash, size and type would be taken.
  std::optional<MediaRefusal> checkUpload(const std::string& authorization, const std::string& sha256,
                                          uint64_t size);
  uint64_t maxBlobSize() const;
  // Counts a refusal made outside the service (a body past the bound) in the metrics.
  void refuse(const MediaRefusal& r);

  struct Found {
    notehold::BlobRecord blob;
    std::shared_ptr<const relay::OpenFile> file;
    uint64_t fileSize = 0;
  };
  // The blob for a fetch (authorization checked when reading is for members).
  util::Result<Found> fetch(const std::string& sha256, const std::string& authorization, MediaRefusal& refusal);

  // DELETE: the caller's own ownership if it has one, else those of the owners it has
  // authority over. The owners dropped, or a refusal.
  std::optional<std::vector<std::string>> deleteByRequest(const std::string& sha256,
                                                          const std::string& authorization,
                                                          MediaRefusal& refusal);
  // A moderator's deletion (the reports page): every ownership of an owner `by` has
  // authority over (its own included). ErrNoAuthority when there is none.
  util::Result<std::vector<std::string>> deleteAsModerator(const std::string& by, const std::string& sha256);
  // A removed member's media: every blob of those keys loses them as owners, and the
  // files go with their last owner. No authority check: the removal has made it.
  // Idempotent: it reads the ownerships from the store.
  struct Removal {
    uint64_t dropped = 0;  // ownerships dropped
    uint64_t deleted = 0;  // blobs gone with their last owner
    util::Status error;    // what stopped it early
  };
  Removal deleteBlobsOf(const std::vector<std::string>& keys);

  // GET /list/<pubkey>: the key's blobs, for itself or a moderator above it.
  util::Result<std::vector<notehold::BlobOwnership>> list(const std::string& pubkey, const std::string& authorization,
                                                          int64_t since, int64_t until, MediaRefusal& refusal);

  notehold::LMDBBackend& db() { return db_; }
  const util::Logger& log() const { return log_; }

 private:
  class Upload;
  // Drops owners of sha256 and deletes the file when none is left; the lock is held.
  util::Status dropOwners(const std::string& sha256, const std::vector<std::string>& owners, bool& gone);
  std::optional<MediaRefusal> uploadRefusal(const std::string& authorization, const std::string& sha256,
                                            uint64_t size);
  std::optional<std::string> authorize(std::string_view verb, const std::string& sha256,
                                       const std::string& authorization, MediaRefusal& refusal);
  notehold::BlobBounds boundsFor(const std::string& owner) const;
  void releaseSlot(const std::string& address);

  const Settings& settings_;
  notehold::LMDBBackend& db_;
  const Moderator moderator_;
  const util::Logger& log_;
  MediaMetrics* metrics_;
  const bool replica_;
  BlobFiles files_;
  std::mutex commitMu_;  // orders file moves with the table's changes
  std::mutex slotsMu_;
  std::map<std::string, int64_t> slots_;  // guarded by slotsMu_: uploads under way per address key
};

// The removal step after the events' deletion (membership/removal_steps.h): when the
// change deletes what the keys published, their media goes too (deleteBlobsOf), with the
// line "media: removed members' blobs deleted" when they held any. Its count is of blobs,
// not events, so it reports none to the change's event count.
RemovalStep mediaDeletionStep(MediaService& media);

}  // namespace tiervale::app
