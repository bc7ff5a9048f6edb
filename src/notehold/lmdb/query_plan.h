// Query planning: one filter becomes index scans over one kind of index, the filter
// that every found event must pass, and the time bounds. The first of these that the
// filter holds (a list with at least one element; tag conditions: at least one key)
// decides:
//
//   ids              id          one scan per id
//   authors + kinds  pubkeyKind  author x kind
//   authors          pubkey      one per author
//   tag conditions   tag/tag32/tagaddr, one per value of each condition the index holds
//                    (a one-letter key, values of 1 to 100 bytes); when none is such,
//                    kinds or nothing decides, since the index holds no entry to scan
//   kinds            kind        one per kind
//   nothing          created_at  one scan, empty prefix
//
// The keys are coarser than the filter: ids and authors are keyed by their first 8 bytes,
// kinds by their low 16 bits, address kinds by their high byte, 64-hex values by their
// first 8 decoded bytes, and no key holds a tag's letter. So the stream checks every
// event it finds against the whole filter (nostr::matches, as live events are matched).
// A scan the filter names more than once is planned once. A filter that can match
// nothing (a present, empty list; until below 0; since above until) keeps its scans but
// gets an empty time range, so they end at their first key. Planning reads no database.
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
  std::string startingPoint;  // prefix + until (u32); the walk starts at or just below it
  bool skipTimestamp = false; // id keys carry no timestamp
};

struct Plan {
  std::vector<Scan> queries;
  nostr::Filter filter;  // what every delivered event matches
  uint32_t since = 0;    // scans with timestamps end below it
};

// Fails with "invalid id '%s'", "invalid pubkey '%s'" (not 64 characters, or the first 16
// not hex) or "empty tag filters" (tag conditions whose lists are all empty).
Result<Plan> prepareQueries(const Layout& layout, const nostr::Filter& filter);

}  // namespace tiervale::notehold::lmdb
