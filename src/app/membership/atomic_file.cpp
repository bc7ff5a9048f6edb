#include "app/membership/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/logger.h"

namespace tiervale::app {

const util::Status ErrCannotStoreNow = util::Status::error("error: the relay cannot store this right now, try again later");

util::Status unavailable(const util::Status& detail) {
  util::logDiagnostic("", "a change could not be stored: " + detail.message());
  return ErrCannotStoreNow;
}

util::Status fileError(std::string_view call, std::string_view file) {
  char buf[256];
  const char* text = strerror_r(errno, buf, sizeof buf);  // GNU form: returns the text
  std::string message(call);
  message += ' ';
  message += file;
  message += ": ";
  message += text;
  return util::Status::error(std::move(message));
}

namespace {

// Writes all of data, through short writes and interruptions.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes the rename itself durable: without this, a crash soon after could bring back the
// old directory entry.
util::Status syncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", dir);
  util::Status result;
  if (::fsync(fd) != 0) result = fileError("sync", dir);
  ::close(fd);
  return result;
}

}  // namespace

util::Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fileError("open", path);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      util::Status err = fileError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}


util::Status replaceFile(const std::string& path, std::string_view content, FileAccess access) {
  const std::string tmp = path + ".tmp";
  struct stat old {};
  bool replacing = ::stat(path.c_str(), &old) == 0;
  if (!replacing && errno != ENOENT) return fileError("stat", path);
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600
                     : replacing                     ? (old.st_mode & 07777)
                                                     : 0644;

  ::unlink(tmp.c_str());  // left behind by a crash; a failure here shows in the open
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", tmp);
  util::Status result;
  // The umask applied at creation; a replaced file keeps its bits exactly, a private one
  // is the owner's alone whatever it was before.
  if ((replacing || access == FileAccess::OwnerOnly) && ::fchmod(fd, mode) != 0) result = fileError("chmod", tmp);
  if (result.ok() && !writeAll(fd, content)) result = fileError("write", tmp);
  if (result.ok() && ::fsync(fd) != 0) result = fileError("sync", tmp);
  if (::close(fd) != 0 && result.ok()) result = fileError("close", tmp);
  if (result.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
    result = fileError("rename " + tmp, path);
  if (!result.ok()) {
    ::unlink(tmp.c_str());
    return result;
  }
  return syncDirectoryOf(path);
}

}  // namespace tiervale::app
