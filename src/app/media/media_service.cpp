#include "app/media/media_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/media/blob_auth.h"
#include "app/media/media_type.h"
#include "relay/limits/address_key.h"
#include "util/hex.h"
#include "util/unix_time.h"

namespace tiervale::app {

MediaMetrics::MediaMetrics(prometheus::Registry& r)
    : uploads(prometheus::BuildCounter()
                  .Name("tiervale_media_uploads_total")
                  .Help("Media blobs uploaded and stored")
                  .Register(r)
                  .Add({})),
      uploadedBytes(prometheus::BuildCounter()
                        .Name("tiervale_media_uploaded_bytes_total")
                        .Help("Bytes of the media blobs uploaded and stored")
                        .Register(r)
                        .Add({})),
      refusals(prometheus::BuildCounter()
                   .Name("tiervale_media_refusals_total")
                   .Help("Media requests refused, by reason")
                   .Register(r)) {}

prometheus::Counter& MediaMetrics::refused(const std::string& reason) { return refusals.Add({{"reason", reason}}); }

namespace {

MediaRefusal refusal(int status, std::string reason, std::string metric) {
  return {status, std::move(reason), std::move(metric)};
}

}  // namespace

// An upload's body goes to a temporary file; at the end it is checked against the
// authorization, moved into place and recorded, or dropped.
class MediaService::Upload final : public MediaUpload {
 public:
  Upload(MediaService& media, BlobAuth auth, std::unique_ptr<BlobWriter> writer, std::string slot)
      : media_(media), auth_(std::move(auth)), writer_(std::move(writer)), slot_(std::move(slot)) {}
  ~Upload() override { media_.releaseSlot(slot_); }

  util::Status write(std::string_view piece) override { return writer_->write(piece); }

  util::Result<notehold::BlobOwnership> finish(MediaRefusal& refused) override {
    util::Result<std::string> sha = writer_->finish();
    if (!sha.ok()) return fail(refused, sha.status());
    if (!auth_.names(*sha)) {
      refused = refusal(403, "authorization does not name this blob (x tag): the body's SHA-256 is " + *sha, "auth");
      media_.refuse(refused);
      return util::Status::error(refused.reason);
    }
    notehold::BlobOwnership blob{*sha, auth_.pubkey, writer_->size(), sniffMediaType(writer_->head()),
                                 util::unixNow(), sniffExtension(writer_->head())};
    {
      std::lock_guard lock(media_.commitMu_);
      if (util::Status s = media_.files_.commit(*writer_, blob.sha256); !s.ok()) return fail(refused, s);
      util::Status added = media_.db_.AddBlobOwner(blob, media_.boundsFor(blob.owner));
      if (!added.ok()) {
        util::Result<std::optional<notehold::BlobRecord>> held = media_.db_.GetBlob(blob.sha256);
        if (held.ok() && !held->has_value()) (void)media_.files_.remove(blob.sha256);
        if (added.is(notehold::ErrBlobQuota)) refused = refusal(413, added.message(), "quota");
        else if (added.is(notehold::ErrMediaFull)) refused = refusal(507, added.message(), "full");
        else return fail(refused, added);
        media_.refuse(refused);
        return added;
      }
    }
    if (media_.metrics_) {
      media_.metrics_->uploads.Increment();
      media_.metrics_->uploadedBytes.Increment(static_cast<double>(blob.size));
    }
    media_.log_.info("media: blob uploaded", {{"sha256", blob.sha256},
                                              {"size", std::to_string(blob.size)},
                                              {"type", blob.type},
                                              {"by", blob.owner}});
    return blob;
  }

 private:
  util::Status fail(MediaRefusal& refused, const util::Status& s) {
    media_.log_.warn("media: upload failed", {{"by", auth_.pubkey}, util::errorField(s)});
    refused = refusal(500, "the upload could not be stored", "error");
    media_.refuse(refused);
    return s;
  }

  MediaService& media_;
  BlobAuth auth_;
  std::unique_ptr<BlobWriter> writer_;
  std::string slot_;
};

MediaService::MediaService(const Settings& settings, notehold::LMDBBackend& db, const Moderator& moderator,
                           const util::Logger& log, MediaMetrics* metrics, bool replica)
    : settings_(settings),
      db_(db),
      moderator_(moderator),
      log_(log),
      metrics_(metrics),
      replica_(replica),
      files_(settings.MediaPath) {}

util::Status MediaService::open() {
  if (util::Status s = files_.open(); !s.ok()) return s;
  // A crash between a file's rename and its record leaves a file nothing names: no one
  // could fetch or delete it, so it goes.
  std::vector<std::string> orphans;
  util::Status walked = files_.forEach([&](const std::string& sha256) {
    util::Result<std::optional<notehold::BlobRecord>> held = db_.GetBlob(sha256);
    if (held.ok() && !held->has_value()) orphans.push_back(sha256);
  });
  if (!walked.ok()) return walked;
  for (const std::string& sha256 : orphans) {
    if (util::Status s = files_.remove(sha256); !s.ok()) return s;
    log_.info("media: removed a file without a record (an upload a crash cut short)", {{"sha256", sha256}});
  }
  return {};
}

uint64_t MediaService::maxBlobSize() const {
  return settings_.MediaMaxBlobSize > 0 ? static_cast<uint64_t>(settings_.MediaMaxBlobSize)
                                        : std::numeric_limits<uint64_t>::max();
}

notehold::BlobBounds MediaService::boundsFor(const std::string& owner) const {
  notehold::BlobBounds b;
  b.totalBytes = static_cast<uint64_t>(settings_.MediaMaxTotalBytes);
  // The root answers for the community's disk, not to a member's share of it.
  if (!isRoot(moderator_, owner)) b.ownerBytes = static_cast<uint64_t>(settings_.MediaMaxMemberBytes);
  return b;
}

void MediaService::refuse(const MediaRefusal& r) {
  if (metrics_ && !r.metric.empty()) metrics_->refused(r.metric).Increment();
}

std::optional<std::string> MediaService::authorize(std::string_view verb, const std::string& sha256,
                                                   const std::string& authorization, MediaRefusal& refused) {
  util::Result<BlobAuth> auth =
      checkBlobAuth({authorization, verb, sha256, settings_.Domain}, util::unixNow());
  if (!auth.ok()) {
    refused = refusal(401, auth.status().message(), "auth");
    refuse(refused);
    return std::nullopt;
  }
  return auth->pubkey;
}

std::optional<MediaRefusal> MediaService::checkUpload(const std::string& authorization, const std::string& sha256,
                                                      uint64_t size) {
  std::optional<MediaRefusal> refused = uploadRefusal(authorization, sha256, size);
  if (refused) refuse(*refused);
  return refused;
}

std::optional<MediaRefusal> MediaService::uploadRefusal(const std::string& authorization, const std::string& sha256,
                                                        uint64_t size) {
  if (replica_) return refusal(403, "this relay is a read replica: upload to its primary", "replica");
  util::Result<BlobAuth> auth = checkBlobAuth({authorization, "upload", sha256, settings_.Domain}, util::unixNow());
  if (!auth.ok()) return refusal(401, auth.status().message(), "auth");
  const std::string& key = auth->pubkey;
  if (!moderator_.whitelist.isPublicKeyInWhitelist(key))
    return refusal(403, "uploads are for members of this community", "outsider");
  if (size > maxBlobSize())
    return refusal(413, fmt::format("the blob is larger than this relay takes ({} bytes at most)", maxBlobSize()), "size");
  notehold::BlobBounds bounds = boundsFor(key);
  util::Result<std::optional<notehold::BlobRecord>> held = db_.GetBlob(sha256);
  if (held.ok() && held->has_value()) {
    const auto& owners = (*held)->owners;
    if (std::find(owners.begin(), owners.end(), key) != owners.end()) return std::nullopt;
  }
  const bool stored = held.ok() && held->has_value();
  if (bounds.ownerBytes) {
    util::Result<std::vector<notehold::BlobOwnership>> mine = db_.ListBlobs(key, 0, std::numeric_limits<int64_t>::max());
    uint64_t sum = 0;
    if (mine.ok())
      for (const auto& b : *mine) sum += b.size;
    if (sum + size > bounds.ownerBytes) return refusal(413, notehold::ErrBlobQuota.message(), "quota");
  }
  if (bounds.totalBytes && !stored) {
    util::Result<notehold::BlobTotals> totals = db_.GetBlobTotals();
    if (totals.ok() && totals->bytes + size > bounds.totalBytes)
      return refusal(507, notehold::ErrMediaFull.message(), "full");
  }
  return std::nullopt;
}

std::unique_ptr<MediaUpload> MediaService::startUpload(const UploadHeader& header, MediaRefusal& refused) {
  if (replica_) {
    refused = refusal(403, "this relay is a read replica: upload to its primary", "replica");
    refuse(refused);
    return nullptr;
  }
  util::Result<BlobAuth> auth =
      checkBlobAuth({header.authorization, "upload", header.sha256, settings_.Domain}, util::unixNow());
  if (!auth.ok()) {
    refused = refusal(401, auth.status().message(), "auth");
    refuse(refused);
    return nullptr;
  }
  // Once the key is known, a size given up front is checked before a byte is read.
  if (header.length && !header.sha256.empty()) {
    if (std::optional<MediaRefusal> no = checkUpload(header.authorization, header.sha256, *header.length)) {
      refused = *no;
      return nullptr;
    }
  } else if (!moderator_.whitelist.isPublicKeyInWhitelist(auth->pubkey)) {
    refused = refusal(403, "uploads are for members of this community", "outsider");
    refuse(refused);
    return nullptr;
  }
  std::string slot = relay::addressKey(header.clientAddress);
  {
    std::lock_guard lock(slotsMu_);
    int64_t& n = slots_[slot];
    if (settings_.MediaUploadsPerIp > 0 && n >= settings_.MediaUploadsPerIp) {
      if (n == 0) slots_.erase(slot);
      refused = refusal(429, "too many uploads from your address at once, try again later", "rate");
      refuse(refused);
      return nullptr;
    }
    n++;
  }
  util::Result<std::unique_ptr<BlobWriter>> writer = files_.create();
  if (!writer.ok()) {
    releaseSlot(slot);
    log_.warn("media: upload failed", {{"by", auth->pubkey}, util::errorField(writer.status())});
    refused = refusal(500, "the upload could not be stored", "error");
    refuse(refused);
    return nullptr;
  }
  return std::make_unique<Upload>(*this, std::move(auth).value(), std::move(writer).value(), std::move(slot));
}

void MediaService::releaseSlot(const std::string& address) {
  std::lock_guard lock(slotsMu_);
  auto it = slots_.find(address);
  if (it == slots_.end()) return;
  if (--it->second <= 0) slots_.erase(it);
}

util::Result<MediaService::Found> MediaService::fetch(const std::string& sha256, const std::string& authorization,
                                                      MediaRefusal& refused) {
  if (settings_.MediaMembersOnly) {
    std::optional<std::string> key = authorize("get", sha256, authorization, refused);
    if (!key) return util::Status::error(refused.reason);
    if (!moderator_.whitelist.isPublicKeyInWhitelist(*key)) {
      refused = refusal(403, "media on this relay is for members of this community", "outsider");
      refuse(refused);
      return util::Status::error(refused.reason);
    }
  }
  util::Result<std::optional<notehold::BlobRecord>> blob = db_.GetBlob(sha256);
  if (!blob.ok()) {
    refused = refusal(500, "the blob could not be read", "error");
    return blob.status();
  }
  if (!blob->has_value()) {
    refused = refusal(404, "blob not found", "");
    return util::Status::error(refused.reason);
  }
  auto file = files_.read(sha256);
  if (!file.ok() || !file->has_value()) {
    log_.warn("media: a stored blob's file is missing", {{"sha256", sha256},
                                                          util::errorField(file.ok() ? util::Status() : file.status())});
    refused = refusal(404, "blob not found", "");
    return util::Status::error(refused.reason);
  }
  return Found{std::move(**blob), std::move((*file)->first), (*file)->second};
}

util::Status MediaService::dropOwners(const std::string& sha256, const std::vector<std::string>& owners, bool& gone) {
  for (const std::string& owner : owners)
    if (util::Status s = db_.RemoveBlobOwner(sha256, owner); !s.ok() && !s.is(notehold::ErrNoSuchBlob)) return s;
  util::Result<std::optional<notehold::BlobRecord>> held = db_.GetBlob(sha256);
  if (!held.ok()) return held.status();
  gone = !held->has_value();
  if (gone) return files_.remove(sha256);
  return {};
}

std::optional<std::vector<std::string>> MediaService::deleteByRequest(const std::string& sha256,
                                                                      const std::string& authorization,
                                                                      MediaRefusal& refused) {
  if (replica_) {
    refused = refusal(403, "this relay is a read replica: delete on its primary", "replica");
    return std::nullopt;
  }
  std::optional<std::string> key = authorize("delete", sha256, authorization, refused);
  if (!key) return std::nullopt;
  std::lock_guard lock(commitMu_);
  util::Result<std::optional<notehold::BlobRecord>> held = db_.GetBlob(sha256);
  if (!held.ok()) {
    refused = refusal(500, "the blob could not be read", "error");
    return std::nullopt;
  }
  if (!held->has_value()) {
    refused = refusal(404, "blob not found", "");
    return std::nullopt;
  }
  const std::vector<std::string>& owners = (*held)->owners;
  std::vector<std::string> drop;
  if (std::find(owners.begin(), owners.end(), *key) != owners.end()) {
    drop.push_back(*key);
  } else {
    for (const std::string& owner : owners)
      if (hasAuthorityOver(moderator_, *key, owner)) drop.push_back(owner);
  }
  if (drop.empty()) {
    refused = refusal(403, "not allowed: you did not upload this blob and have no authority over who did", "authority");
    refuse(refused);
    return std::nullopt;
  }
  bool gone = false;
  if (util::Status s = dropOwners(sha256, drop, gone); !s.ok()) {
    log_.warn("media: delete failed", {{"sha256", sha256}, {"by", *key}, util::errorField(s)});
    refused = refusal(500, "the blob could not be deleted", "error");
    return std::nullopt;
  }
  log_.info("media: blob deleted", {{"sha256", sha256}, {"by", *key}, {"owners", fmt::format("{}", fmt::join(drop, ","))},
                                    {"gone", gone ? "true" : "false"}});
  return drop;
}

util::Result<std::vector<std::string>> MediaService::deleteAsModerator(const std::string& by, const std::string& sha256) {
  if (replica_) return util::Status::error("not allowed: this relay is a read replica");
  std::lock_guard lock(commitMu_);
  util::Result<std::optional<notehold::BlobRecord>> held = db_.GetBlob(sha256);
  if (!held.ok()) return held.status();
  if (!held->has_value()) return notehold::ErrNoSuchBlob;
  std::vector<std::string> drop;
  for (const std::string& owner : (*held)->owners)
    if (owner == by || hasAuthorityOver(moderator_, by, owner)) drop.push_back(owner);
  if (drop.empty()) return ErrNoAuthority;
  bool gone = false;
  if (util::Status s = dropOwners(sha256, drop, gone); !s.ok()) return s;
  log_.info("moderation: blob deleted", {{"by", by}, {"sha256", sha256},
                                         {"owners", fmt::format("{}", fmt::join(drop, ","))},
                                         {"gone", gone ? "true" : "false"}});
  return drop;
}

MediaService::Removal MediaService::deleteBlobsOf(const std::vector<std::string>& keys) {
  Removal out;
  std::lock_guard lock(commitMu_);
  for (const std::string& key : keys) {
    util::Result<std::vector<notehold::BlobOwnership>> blobs =
        db_.ListBlobs(key, 0, std::numeric_limits<int64_t>::max());
    if (!blobs.ok()) {
      out.error = blobs.status();
      return out;
    }
    for (const notehold::BlobOwnership& b : *blobs) {
      bool gone = false;
      if (util::Status s = dropOwners(b.sha256, {key}, gone); !s.ok()) {
        out.error = s;
        return out;
      }
      out.dropped++;
      out.deleted += gone ? 1 : 0;
    }
  }
  return out;
}

util::Result<std::vector<notehold::BlobOwnership>> MediaService::list(const std::string& pubkey,
                                                                      const std::string& authorization,
                                                                      int64_t since, int64_t until,
                                                                      MediaRefusal& refused) {
  std::optional<std::string> key = authorize("list", "", authorization, refused);
  if (!key) return util::Status::error(refused.reason);
  if (*key != pubkey && !hasAuthorityOver(moderator_, *key, pubkey)) {
    refused = refusal(403, "not allowed: only the uploader and the moderators above it list its blobs", "authority");
    refuse(refused);
    return util::Status::error(refused.reason);
  }
  util::Result<std::vector<notehold::BlobOwnership>> blobs = db_.ListBlobs(pubkey, since, until);
  if (!blobs.ok()) refused = refusal(500, "the list could not be read", "error");
  return blobs;
}

RemovalStep mediaDeletionStep(MediaService& media) {
  return {"media", [&media](const LostMembership& lost) {
            StepResult r;
            if (!lost.deleteEvents) return r;
            MediaService::Removal removal = media.deleteBlobsOf(lost.keys);
            r.error = removal.error;
            if (removal.dropped > 0)
              media.log().info("media: removed members' blobs deleted",
                               {{"blobs", std::to_string(removal.deleted)},
                                {"dropped", std::to_string(removal.dropped)},
                                {"keys", fmt::format("{}", fmt::join(lost.keys, ","))}});
            return r;
          }};
}

}  // namespace tiervale::app
