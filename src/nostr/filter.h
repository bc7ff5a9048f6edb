// A NIP-01 filter. "Present but empty" lists are kept distinct from absent ones: a
// present, empty list matches nothing; an absent one places no condition.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.h"

namespace tiervale::nostr {

struct Filter {
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::vector<int64_t>> kinds;
  // Tag conditions: "#e": [...] is held under "e". A key present with an empty list is a
  // present, empty condition.
  std::map<std::string, std::vector<std::string>> tags;
  std::optional<int64_t> since;
  std::optional<int64_t> until;
  int64_t limit = 0;  // 0 when absent; the relay drops a filter whose limit is below 0
  std::string search;

  bool operator==(const Filter&) const = default;
};

// NIP-01 matching of a live event: ids, authors and kinds compared whole when present
// (a present, empty list matches nothing); each present tag condition needs a tag with at
// least two elements, the key first and a listed value second; since and until
// inclusive; limit and search play no part.
bool matches(const Filter& filter, const Event& event);

}  // namespace tiervale::nostr
