#include "app/media/media_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "app/media/media_type.h"
#include "nostr/json_write.h"
#include "relay/http/streamed_body.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

constexpr std::string_view kListPrefix = "/list/";

void addCors(relay::HttpResponse& r) {
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Access-Control-Expose-Headers", "*");
}

relay::HttpResponse errorAnswer(const MediaRefusal& refused) {
  relay::HttpResponse r = relay::errorReply(refused.status, refused.reason);
  r.headers.emplace_back("X-Reason", refused.reason);
  addCors(r);
  return r;
}

relay::HttpResponse errorAnswer(int status, std::string reason) { return errorAnswer({status, std::move(reason), ""}); }

relay::HttpResponse jsonAnswer(std::string body) {
  relay::HttpResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  addCors(r);
  return r;
}

relay::HttpResponse preflight() {
  relay::HttpResponse r;
  r.status = 204;
  addCors(r);
  r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, *");
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, PUT, DELETE");
  r.headers.emplace_back("Access-Control-Max-Age", "86400");
  return r;
}

relay::HttpResponse notAllowed(std::string_view allow) {
  relay::HttpResponse r = errorAnswer(405, "method not allowed here");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A query parameter's value ("" when absent).
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string descriptorJson(const notehold::BlobOwnership& b, const std::string& serviceUrl) {
  std::string out = "{\"url\":";
  nostr::appendWireString(out, fmt::format("{}/{}.{}", serviceUrl, b.sha256, b.extension.empty() ? "bin" : b.extension));
  out += ",\"sha256\":\"" + b.sha256 + "\"";
  out += fmt::format(",\"size\":{}", b.size);
  out += ",\"type\":";
  nostr::appendWireString(out, b.type);
  out += fmt::format(",\"uploaded\":{}}}", b.uploaded);
  return out;
}

// The body goes to the media service's upload; the descriptor is the answer.
class UploadSink final : public relay::BodySink {
 public:
  UploadSink(MediaService& media, std::unique_ptr<MediaUpload> upload, std::string serviceUrl)
      : media_(media), upload_(std::move(upload)), serviceUrl_(std::move(serviceUrl)) {}

  std::optional<relay::HttpResponse> write(std::string_view piece) override {
    if (util::Status s = upload_->write(piece); !s.ok()) return errorAnswer(500, "the upload could not be stored");
    return std::nullopt;
  }
  relay::HttpResponse finish() override {
    MediaRefusal refused;
    util::Result<notehold::BlobOwnership> blob = upload_->finish(refused);
    if (!blob.ok()) return errorAnswer(refused);
    return jsonAnswer(descriptorJson(*blob, serviceUrl_));
  }
  relay::HttpResponse tooLarge() override {
    MediaRefusal refused{413, fmt::format("the blob is larger than this relay takes ({} bytes at most)", media_.maxBlobSize()),
                         "size"};
    media_.refuse(refused);
    return errorAnswer(refused);
  }

 private:
  MediaService& media_;
  std::unique_ptr<MediaUpload> upload_;
  std::string serviceUrl_;
};

relay::BodyStart startUpload(MediaService& media, const relay::HttpRequest& request) {
  relay::BodyStart start;
  UploadHeader header;
  header.authorization = std::string(request.header("Authorization"));
  header.clientAddress = request.clientAddress;
  if (request.hasHeader("Content-Length")) header.length = decimal(request.header("Content-Length"));
  std::string_view claimed = request.header("X-SHA-256");
  if (util::isHex(claimed, 64)) header.sha256 = util::lowerHex(std::string(claimed));
  MediaRefusal refused;
  std::unique_ptr<MediaUpload> upload = media.startUpload(header, refused);
  if (!upload) {
    start.answer = errorAnswer(refused);
    return start;
  }
  start.sink = std::make_unique<UploadSink>(media, std::move(upload), request.serviceUrl);
  start.maxBytes = media.maxBlobSize();
  return start;
}

relay::HttpResponse uploadCheck(MediaService& media, const relay::HttpRequest& request) {
  if (request.method == "OPTIONS") return preflight();
  if (request.method != "HEAD") return notAllowed("PUT, HEAD, OPTIONS");
  std::string_view sha = request.header("X-SHA-256");
  if (!util::isHex(sha, 64)) return errorAnswer(400, "X-SHA-256 must be the blob's SHA-256, 64 hex digits");
  std::optional<uint64_t> size = decimal(request.header("X-Content-Length"));
  if (!size) return errorAnswer(411, "X-Content-Length must be the blob's size in bytes");
  std::optional<MediaRefusal> refused =
      media.checkUpload(std::string(request.header("Authorization")), util::lowerHex(std::string(sha)), *size);
  if (refused) return errorAnswer(*refused);
  relay::HttpResponse ok;
  addCors(ok);
  return ok;
}

relay::HttpResponse blobAnswer(MediaService& media, const relay::HttpRequest& request, const std::string& sha) {
  MediaRefusal refused;
  util::Result<MediaService::Found> found = media.fetch(sha, std::string(request.header("Authorization")), refused);
  if (!found.ok()) return errorAnswer(refused);
  const notehold::BlobRecord& blob = found->blob;
  relay::HttpResponse r;
  addCors(r);
  r.headers.emplace_back("Content-Type", blob.type.empty() ? "application/octet-stream" : blob.type);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("ETag", "\"" + sha + "\"");
  // The bytes behind a hash never change; a members-only blob stays out of shared caches.
  r.headers.emplace_back("Cache-Control", fmt::format("{}, max-age=31536000, immutable",
                                                      request.hasHeader("Authorization") ? "private" : "public"));
  if (isActiveContent(blob.type)) {
    r.headers.emplace_back("Content-Disposition",
                           fmt::format("attachment; filename=\"{}.{}\"", sha, blob.extension.empty() ? "bin" : blob.extension));
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
  }
  std::string_view match = request.header("If-None-Match");
  if (!match.empty() && (match == "*" || match.find(sha) != std::string_view::npos)) {
    r.status = 304;
    return r;
  }
  ByteRange range = parseByteRange(request.header("Range"), found->fileSize);
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    relay::HttpResponse no = errorAnswer(416, "the range asked for is outside the blob");
    no.headers.emplace_back("Content-Range", fmt::format("bytes */{}", found->fileSize));
    return no;
  }
  relay::FileSlice slice{found->file, 0, found->fileSize};
  if (range.kind == ByteRange::Kind::Slice) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.offset,
                                                        range.offset + range.length - 1, found->fileSize));
    slice.offset = range.offset;
    slice.length = range.length;
  }
  r.file = std::move(slice);
  return r;
}

relay::HttpResponse blobDelete(MediaService& media, const relay::HttpRequest& request, const std::string& sha) {
  MediaRefusal refused;
  auto dropped = media.deleteByRequest(sha, std::string(request.header("Authorization")), refused);
  if (!dropped) return errorAnswer(refused);
  relay::HttpResponse r = relay::errorReply(200, "blob deleted");
  addCors(r);
  return r;
}

relay::HttpResponse listAnswer(MediaService& media, const relay::HttpRequest& request) {
  std::string pubkey = request.path.substr(kListPrefix.size());
  if (!util::isHex(pubkey, 64)) return errorAnswer(400, "the list's key must be 64 hex digits");
  pubkey = util::lowerHex(pubkey);
  auto bound = [&](std::string_view name, int64_t fallback) -> std::optional<int64_t> {
    std::string_view v = queryValue(request.query, name);
    if (v.empty()) return fallback;
    std::optional<uint64_t> n = decimal(v);
    if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(*n);
  };
  std::optional<int64_t> since = bound("since", 0), until = bound("until", std::numeric_limits<int64_t>::max());
  if (!since || !until) return errorAnswer(400, "since and until must be unix times in seconds");
  MediaRefusal refused;
  auto blobs = media.list(pubkey, std::string(request.header("Authorization")), *since, *until, refused);
  if (!blobs.ok()) return errorAnswer(refused);
  std::string out = "[";
  for (const notehold::BlobOwnership& b : *blobs) {
    if (out.size() > 1) out += ',';
    out += descriptorJson(b, request.serviceUrl);
  }
  return jsonAnswer(out + "]");
}

}  // namespace

std::optional<std::string> blobPathHash(std::string_view path) {
  if (path.size() < 65 || path[0] != '/' || !util::isHex(path.substr(1, 64), 64)) return std::nullopt;
  std::string_view ext = path.substr(65);
  if (!ext.empty()) {
    if (ext[0] != '.' || ext.size() < 2 || ext.size() > 17) return std::nullopt;
    for (char c : ext.substr(1))
      if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return util::lowerHex(std::string(path.substr(1, 64)));
}

ByteRange parseByteRange(std::string_view header, uint64_t size) {
  ByteRange whole;
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view ranges = header.substr(6);
  if (ranges.find(',') != std::string_view::npos) return whole;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::optional<uint64_t> first = decimal(ranges.substr(0, dash)), last = decimal(ranges.substr(dash + 1));
  ByteRange r{ByteRange::Kind::Slice, 0, 0};
  if (dash == 0) {  // the last n bytes
    if (!last) return whole;
    if (*last == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable, 0, 0};
    r.length = std::min(*last, size);
    r.offset = size - r.length;
    return r;
  }
  if (!first || (dash + 1 < ranges.size() && !last)) return whole;
  if (last && *last < *first) return whole;  // not a valid range: ignored
  if (*first >= size) return {ByteRange::Kind::Unsatisfiable, 0, 0};
  r.offset = *first;
  r.length = (last ? std::min(*last, size - 1) : size - 1) - *first + 1;
  return r;
}

void registerMediaRoutes(relay::Router& router, MediaService& media) {
  router.handleStreamed("PUT", "/upload", [&media](const relay::HttpRequest& r) { return startUpload(media, r); });
  router.handle("/upload", [&media](const relay::HttpRequest& r) { return uploadCheck(media, r); });
  router.handleMatching(
      "/list/", [](std::string_view path) { return path.substr(0, kListPrefix.size()) == kListPrefix; },
      [&media](const relay::HttpRequest& r) {
        if (r.method == "OPTIONS") return preflight();
        if (r.method != "GET" && r.method != "HEAD") return notAllowed("GET, HEAD, OPTIONS");
        return listAnswer(media, r);
      });
  router.handleMatching(
      "/<sha256>", [](std::string_view path) { return blobPathHash(path).has_value(); },
      [&media](const relay::HttpRequest& r) {
        std::string sha = *blobPathHash(r.path);
        if (r.method == "GET" || r.method == "HEAD") return blobAnswer(media, r, sha);
        if (r.method == "DELETE") return blobDelete(media, r, sha);
        if (r.method == "OPTIONS") return preflight();
        return notAllowed("GET, HEAD, DELETE, OPTIONS");
      });
}

}  // namespace tiervale::app
