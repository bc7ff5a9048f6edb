// A file as a response body: the session sends it with sendfile(2) straight from the page
// cache, so a large file costs no memory of ours and no copy.
//
// Thread-safety: an OpenFile is read-only once made; share it freely.
#pragma once

#include <cstdint>
#include <memory>

namespace tiervale::relay {

// Owns a file descriptor and closes it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// length bytes of file from offset.
struct FileSlice {
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

}  // namespace tiervale::relay
