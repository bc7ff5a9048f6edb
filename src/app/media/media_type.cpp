#include "app/media/media_type.h"

#include <magic.h>

#include <cctype>

namespace tiervale::app {
namespace {

// One libmagic handle per flag set and thread, loaded on first use.
class Magic {
 public:
  explicit Magic(int flags) : cookie_(magic_open(flags | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS)) {
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Magic() {
    if (cookie_) magic_close(cookie_);
  }
  std::string describe(std::string_view head) const {
    if (!cookie_) return {};
    const char* out = magic_buffer(cookie_, head.data(), head.size());
    return out ? std::string(out) : std::string();
  }

 private:
  magic_t cookie_;
};

}  // namespace

std::string sniffMediaType(std::string_view head) {
  thread_local const Magic magic(MAGIC_MIME_TYPE);
  std::string type = magic.describe(head);
  // libmagic names the empty blob and unknown bytes in its own ways.
  if (type.empty() || type == "application/x-empty" || type.find('/') == std::string::npos)
    return "application/octet-stream";
  return type;
}

std::string sniffExtension(std::string_view head) {
  thread_local const Magic magic(MAGIC_EXTENSION);
  std::string list = magic.describe(head);  // "jpeg/jpg/jpe/jfif", or "???"
  std::string first = list.substr(0, list.find('/'));
  bool plain = !first.empty() && first.size() <= 10;
  for (char c : first) plain = plain && std::isalnum(static_cast<unsigned char>(c));
  if (!plain) return "bin";
  // The shortest spelling is what clients and file names use ("jpg" rather than "jpeg").
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('/', start);
    std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (item.size() == 3 && first.size() > 3) first = item;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return first;
}

bool isActiveContent(std::string_view type) {
  for (std::string_view word : {"html", "xml", "javascript", "ecmascript", "svg"})
    if (type.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace tiervale::app
