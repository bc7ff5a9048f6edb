// Whole files replaced all or nothing: the membership file, the invite codes, the relay's
// key. The new content goes to "<path>.tmp" beside the file, which is synced and then
// renamed over the old one, and the directory is synced; a crash or a full disk at any
// point leaves either the old or the new content in place.
//
// Error texts name the failed call and the file, with the system's message:
// "open users.json.tmp: Permission denied".
//
// Thread-safety: pure functions over their arguments; two concurrent writes of the same
// path must be serialised by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tiervale::app {

enum class FileAccess {
  // A file that exists keeps its permission bits; a new one gets 0644 less the umask.
  KeepOrShared,
  // 0600 whatever the file had: for secrets, readable by the operator's account alone.
  OwnerOnly,
};

// The whole file, or nullopt when it does not exist. Any other failure (no permission, a
// directory in the way) is an error.
util::Result<std::optional<std::string>> readWholeFile(const std::string& path);

util::Status replaceFile(const std::string& path, std::string_view content, FileAccess access);

// The answer to a change whose file could not be written (a full disk, an I/O error):
// "error: the relay cannot store this right now, try again later", never the file's
// path, which unavailable() logs with the detail.
extern const util::Status ErrCannotStoreNow;
util::Status unavailable(const util::Status& detail);

// "<call> <file>: <system message>" for the errno a failed call left.
util::Status fileError(std::string_view call, std::string_view file);

}  // namespace tiervale::app
