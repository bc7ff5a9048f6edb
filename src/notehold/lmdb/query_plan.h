// Query planning: one filter becomes index scans over one kind of index, an optional
// extra filter that every decoded event must pass, and the lower time bound. The first
// of these that the filter holds (a list with at least one element; tag conditions: at
// least one key) decides:
//
//   ids              id          one scan per id           conditions besides ids ignored
//   authors + kinds  pubkeyKind  author x kind             extra filter: the tag conditions
//   authors          pubkey      one per author            extra filter: the tag conditions
//   tag conditions   tag/tag32/tagaddr, one per value      extra filter: the kinds
//   kinds            kind        one per kind
//   nothing          created_at  one scan, empty prefix
//
// Ids and authors match on their first 8 bytes only, kinds on their low 16 bits, tag
// values by key prefix (so longer values that begin with a value match too), and the
// tag letter nowhere. Planning reads no database. A scan the filter names more than once is
// planned once, with the number of times it is named.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nostr/filter.h"
#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

struct Scan {
  size_t i = 0;
  MDB_dbi dbi = 0;
  std::string prefix;         // every key of the scan begins with it
  std::string startingPoint;  // prefix + the upper time bound (u32); the walk starts below it
  bool skipTimestamp = false; // id keys carry no timestamp
  // How many times the filter names this scan (an id, author, kind or value listed again,
  // or kinds sharing their low 16 bits): each of its events is handed out that often.
  size_t copies = 1;
};

struct Plan {
  std::vector<Scan> queries;
  std::optional<nostr::Filter> extraFilter;
  uint32_t since = 0;
};

// Fails with "invalid id '%s'", "invalid pubkey '%s'" (not 64 characters, or the first 16
// not hex) or "empty tag filters" (tag conditions whose lists are all empty).
Result<Plan> prepareQueries(const Layout& layout, const nostr::Filter& filter);

}  // namespace tiervale::notehold::lmdb
