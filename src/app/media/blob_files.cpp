#include "app/media/blob_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/hex.h"

namespace tiervale::app {
namespace {

util::Status sysError(std::string_view call, const std::string& path) {
  return util::Status::error(fmt::format("{} {}: {}", call, path, std::strerror(errno)));
}

util::Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return sysError("mkdir", path);
}

util::Status makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    if (util::Status s = makeDir(path.substr(0, i)); !s.ok()) return s;
  }
  return {};
}

util::Status syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  if (rc != 0) return sysError("fsync", path);
  return {};
}

}  // namespace

BlobWriter::BlobWriter(std::string tmpPath, int fd)
    : tmpPath_(std::move(tmpPath)), fd_(fd), sha_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
}

BlobWriter::~BlobWriter() {
  EVP_MD_CTX_free(sha_);
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmpPath_.c_str());
}

util::Status BlobWriter::write(std::string_view piece) {
  EVP_DigestUpdate(sha_, piece.data(), piece.size());
  if (head_.size() < kSniffBytes) head_.append(piece.substr(0, kSniffBytes - head_.size()));
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", tmpPath_);
    piece.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  // Start the disk on what has piled up, so the sync at the end finds little left to do and
  // the upload runs at the disk's pace rather than at it and then the sync's.
  if (size_ - flushed_ >= kWritebackBytes) {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(size_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = size_;
  }
  return {};
}

util::Result<std::string> BlobWriter::finish() {
  if (::fsync(fd_) != 0) return sysError("fsync", tmpPath_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(sha_, digest, &n);
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

BlobFiles::BlobFiles(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string BlobFiles::pathOf(const std::string& sha256) const {
  return dir_ + "/" + sha256.substr(0, 2) + "/" + sha256;
}

util::Status BlobFiles::open() {
  if (util::Status s = makeDirs(dir_ + "/tmp"); !s.ok()) return s;
  const std::string tmp = dir_ + "/tmp";
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return sysError("opendir", tmp);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlink((tmp + "/" + name).c_str());
  }
  ::closedir(d);
  return {};
}

util::Result<std::unique_ptr<BlobWriter>> BlobFiles::create() {
  std::string path = dir_ + "/tmp/upload-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return sysError("mkstemp", path);
  return std::unique_ptr<BlobWriter>(new BlobWriter(std::move(path), fd));
}

util::Status BlobFiles::commit(BlobWriter& writer, const std::string& sha256) {
  if (!util::isHex(sha256, 64)) return util::Status::error("commit: not a hash");
  const std::string folder = dir_ + "/" + sha256.substr(0, 2);
  if (util::Status s = makeDir(folder); !s.ok()) return s;
  // Read by the relay alone, so not executable, and not writable by the group.
  ::fchmod(writer.fd_, 0644);
  const std::string path = pathOf(sha256);
  if (::rename(writer.tmpPath_.c_str(), path.c_str()) != 0) return sysError("rename", path);
  writer.committed_ = true;
  return syncDir(folder);
}

util::Result<std::optional<std::pair<std::shared_ptr<const relay::OpenFile>, uint64_t>>> BlobFiles::read(
    const std::string& sha256) const {
  using Found = std::optional<std::pair<std::shared_ptr<const relay::OpenFile>, uint64_t>>;
  if (!util::isHex(sha256, 64)) return Found();
  const std::string path = pathOf(sha256);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Found();
  if (fd < 0) return sysError("open", path);
  auto file = std::make_shared<const relay::OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("fstat", path);
  return Found(std::make_pair(std::move(file), static_cast<uint64_t>(st.st_size)));
}

util::Status BlobFiles::remove(const std::string& sha256) {
  if (!util::isHex(sha256, 64)) return {};
  const std::string path = pathOf(sha256);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return sysError("unlink", path);
  }
  return syncDir(dir_ + "/" + sha256.substr(0, 2));
}

util::Status BlobFiles::forEach(const std::function<void(const std::string& sha256)>& fn) const {
  DIR* top = ::opendir(dir_.c_str());
  if (!top) return sysError("opendir", dir_);
  while (dirent* folder = ::readdir(top)) {
    std::string name = folder->d_name;
    if (name.size() != 2 || !util::isHex(name, 2)) continue;
    const std::string path = dir_ + "/" + name;
    DIR* d = ::opendir(path.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string file = e->d_name;
      if (file.size() == 64 && util::isHex(file, 64) && file.compare(0, 2, name) == 0) fn(file);
    }
    ::closedir(d);
  }
  ::closedir(top);
  return {};
}

}  // namespace tiervale::app
