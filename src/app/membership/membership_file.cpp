#include "app/membership/membership_file.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "nostr/json_write.h"
#include "util/hex.h"

namespace tiervale::app {

namespace {

// "<call> <file>: <system message>" for the errno left by the failed call.
util::Status systemError(std::string_view call, std::string_view file) {
  char buf[256];
  const char* text = strerror_r(errno, buf, sizeof buf);  // GNU form: returns the text
  std::string message(call);
  message += ' ';
  message += file;
  message += ": ";
  message += text;
  return util::Status::error(std::move(message));
}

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
  if (fd < 0) return systemError("open", dir);
  util::Status result;
  if (::fsync(fd) != 0) result = systemError("sync", dir);
  ::close(fd);
  return result;
}

}  // namespace

util::Result<std::optional<std::string>> readMembershipFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return systemError("open", path);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      util::Status err = systemError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

util::Status decodeMembers(std::string_view json, Members& out, std::vector<WrittenEntry>* merged) {
  out.clear();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS)
    return util::Status::error(std::string("invalid JSON: ") + simdjson::error_message(err));
  if (root.is_null()) return {};
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS)
    return util::Status::error("not a JSON object of strings");
  // The spelling each lower-case key was first read in: a repeat in that spelling is the
  // same entry again (the last value wins), any other spelling is merged away.
  std::unordered_map<std::string, std::string_view> spelling;
  std::vector<WrittenEntry> left;
  for (auto [key, value] : object) {
    std::string_view inviter;
    if (value.get_string().get(inviter) != simdjson::SUCCESS) {
      std::string message = "the inviter of ";
      nostr::appendWireString(message, key);
      message += " is not a string";
      out.clear();
      return util::Status::error(std::move(message));
    }
    std::string lower = util::lowerHex(key);
    auto [first, fresh] = spelling.emplace(lower, key);
    if (!fresh && first->second != key) {
      left.push_back({std::string(key), std::string(inviter)});
      continue;
    }
    out.insert_or_assign(std::move(lower), util::lowerHex(inviter));
  }
  if (merged) merged->insert(merged->end(), left.begin(), left.end());
  return {};
}

std::string encodeMembers(const Members& members) {
  std::vector<const Members::value_type*> sorted;
  sorted.reserve(members.size());
  for (const auto& entry : members) sorted.push_back(&entry);
  // std::string compares as unsigned bytes: the byte order the file promises.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* entry : sorted) {
    if (out.size() > 1) out += ',';
    nostr::appendWireString(out, entry->first);
    out += ':';
    nostr::appendWireString(out, entry->second);
  }
  out += '}';
  return out;
}

util::Status writeMembershipFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  struct stat old {};
  bool replacing = ::stat(path.c_str(), &old) == 0;
  if (!replacing && errno != ENOENT) return systemError("stat", path);
  const mode_t mode = replacing ? (old.st_mode & 07777) : 0644;

  ::unlink(tmp.c_str());  // left behind by a crash; a failure here shows in the open
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", tmp);
  util::Status result;
  // The umask applied at creation; a replaced file keeps its bits exactly.
  if (replacing && ::fchmod(fd, mode) != 0) result = systemError("chmod", tmp);
  if (result.ok() && !writeAll(fd, content)) result = systemError("write", tmp);
  if (result.ok() && ::fsync(fd) != 0) result = systemError("sync", tmp);
  if (::close(fd) != 0 && result.ok()) result = systemError("close", tmp);
  if (result.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
    result = systemError("rename " + tmp, path);
  if (!result.ok()) {
    ::unlink(tmp.c_str());
    return result;
  }
  return syncDirectoryOf(path);
}

}  // namespace tiervale::app
