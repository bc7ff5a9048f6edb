// The membership file: one JSON object, member key -> inviter key.
//
// As written: compact, members in ascending byte order of their keys, <, > and & escaped
// (\u003c, \u003e, \u0026), no final line feed. As read: any JSON object whose values are
// all strings, in any order and spacing; the literal null is an empty membership. Keys
// and inviters are read in lower case, the one spelling of a key: a key given twice in the
// same spelling keeps its last value, but a key given in two spellings is one member, the
// spelling that comes first in the file deciding.
//
// The file is replaced all or nothing (atomic_file.h), and errors read as there:
// "open users.json.tmp: Permission denied".
//
// Thread-safety: pure functions over their arguments; two concurrent writes of the same
// path must be serialised by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

using Members = std::unordered_map<std::string, std::string>;

// The whole file, or nullopt when it does not exist. Any other failure (no permission, a
// directory in the way) is an error.
util::Result<std::optional<std::string>> readMembershipFile(const std::string& path);

// A member entry as the file wrote it.
struct WrittenEntry {
  std::string key, inviter;
};

// Decodes the file's text into out (which it clears first), in lower case. Entries that
// name a key already read in another spelling are left out and appended to merged, as
// written, for the caller to report. Errors: "invalid JSON: ...", "not a JSON object of
// strings", "the inviter of \"<key>\" is not a string".
util::Status decodeMembers(std::string_view json, Members& out,
                           std::vector<WrittenEntry>* merged = nullptr);

// The file's text for the map, in the written form above.
std::string encodeMembers(const Members& members);

// Replaces the file's content with content, all or nothing. A file that exists keeps its
// permission bits; a new one is created with 0644, less the process's umask.
util::Status writeMembershipFile(const std::string& path, std::string_view content);

}  // namespace tiervale::app
