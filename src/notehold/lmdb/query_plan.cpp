#include "notehold/lmdb/query_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "notehold/binary/big_endian.h"
#include "notehold/lmdb/helpers.h"
#include "util/hex.h"

namespace tiervale::notehold::lmdb {
namespace {

bool holds(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }
bool holds(const std::optional<std::vector<int64_t>>& list) { return list && !list->empty(); }

// The 8-byte prefixes of ids or authors; the first 16 digits must be hex, the rest is
// not looked at.
Result<std::vector<std::string>> shortKeys(const std::vector<std::string>& texts,
                                           std::string_view what) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (t.size() != 64 || !util::isHex(std::string_view(t).substr(0, 16), 16))
      return Status::error(fmt::format("invalid {} '{}'", what, t));
    out.push_back(shortKey(t));
  }
  return out;
}

std::string kindPrefix(int64_t kind) {
  std::string b(2, '\0');
  binary::putU16(reinterpret_cast<uint8_t*>(b.data()), static_cast<uint16_t>(kind));
  return b;
}

// Scans in plan order, each (database, prefix) once.
class ScanList {
 public:
  void add(MDB_dbi dbi, std::string prefix) {
    if (index_.insert(std::to_string(dbi) + ':' + prefix).second)
      scans_.push_back({dbi, std::move(prefix)});
  }
  struct Entry {
    MDB_dbi dbi;
    std::string prefix;
  };
  std::vector<Entry>& entries() { return scans_; }

 private:
  std::vector<Entry> scans_;
  std::unordered_set<std::string> index_;
};

// Distinct prefixes in first-seen order.
std::vector<std::string> distinct(std::vector<std::string> prefixes) {
  ScanList list;
  for (std::string& p : prefixes) list.add(0, std::move(p));
  std::vector<std::string> out;
  for (auto& e : list.entries()) out.push_back(std::move(e.prefix));
  return out;
}

template <typename T>
bool presentEmpty(const std::optional<std::vector<T>>& list) {
  return list && list->empty();
}

// True when no event can pass the filter, whatever is stored.
bool matchesNothing(const nostr::Filter& f) {
  if (presentEmpty(f.ids) || presentEmpty(f.authors) || presentEmpty(f.kinds)) return true;
  for (const auto& [letter, values] : f.tags)
    if (values.empty()) return true;
  if (f.until && *f.until < 0) return true;
  if (f.since && *f.since > 0xFFFFFFFF) return true;
  return f.since && f.until && *f.since > *f.until;
}

// Whether the scans of a tag condition meet every event it matches: its letter and each of
// its values are ones the index holds.
bool scansFind(const std::string& letter, const std::vector<std::string>& values) {
  return !values.empty() && std::all_of(values.begin(), values.end(), [&](const std::string& v) {
    return isIndexableTag(letter, v);
  });
}

// Whether tag scans serve the filter: some condition's scans meet every event it matches
// (an event must pass them all), or every list is empty (the planning error). Otherwise
// (a value over 100 bytes or empty, a letter longer than one byte, in every condition) the
// kinds or created_at scan is taken and the re-check applies the tag conditions.
bool tagScansFindAll(const nostr::Filter& f) {
  bool allEmpty = true;
  for (const auto& [letter, values] : f.tags) {
    if (scansFind(letter, values)) return true;
    allEmpty = allEmpty && values.empty();
  }
  return allEmpty;
}

uint32_t clampedTime(const std::optional<int64_t>& t, uint32_t absent) {
  if (!t) return absent;
  return static_cast<uint32_t>(std::clamp<int64_t>(*t, 0, 0xFFFFFFFF));
}

}  // namespace

Result<Plan> prepareQueries(const Layout& layout, const nostr::Filter& filter) {
  Plan plan;
  ScanList scans;
  bool skipTimestamp = false;

  if (holds(filter.ids)) {
    Result<std::vector<std::string>> ids = shortKeys(*filter.ids, "id");
    if (!ids.ok()) return ids.status();
    for (std::string& id : *ids) scans.add(layout.indexId, std::move(id));
    skipTimestamp = true;
  } else if (holds(filter.authors)) {
    Result<std::vector<std::string>> authors = shortKeys(*filter.authors, "pubkey");
    if (!authors.ok()) return authors.status();
    if (holds(filter.kinds)) {
      // Repeated authors and kinds are taken out first, so the work is that of the
      // distinct pairs.
      std::vector<std::string> kinds;
      for (int64_t k : *filter.kinds) kinds.push_back(kindPrefix(k));
      const std::vector<std::string> distinctKinds = distinct(std::move(kinds));
      for (const std::string& a : distinct(std::move(authors).value()))
        for (const std::string& k : distinctKinds) scans.add(layout.indexPubkeyKind, a + k);
    } else {
      for (std::string& a : *authors) scans.add(layout.indexPubkey, std::move(a));
    }
  } else if (!filter.tags.empty() && tagScansFindAll(filter)) {
    for (const auto& [letter, values] : filter.tags) {
      if (!scansFind(letter, values)) continue;  // the re-check applies it
      for (const std::string& v : values) {
        TagIndexPrefix p = getTagIndexPrefix(layout, v);
        p.key.resize(p.offset);
        scans.add(p.dbi, std::move(p.key));
      }
    }
    if (scans.entries().empty()) return Status::error("empty tag filters");
  } else if (holds(filter.kinds)) {
    for (int64_t k : *filter.kinds) scans.add(layout.indexKind, kindPrefix(k));
  } else {
    scans.add(layout.indexCreatedAt, std::string());
  }

  // An empty range: every timestamped key is above until or below since.
  const bool nothing = matchesNothing(filter);
  plan.since = nothing ? 0xFFFFFFFF : clampedTime(filter.since, 0);
  uint8_t bound[4];
  binary::putU32(bound, nothing ? 0 : clampedTime(filter.until, 0xFFFFFFFF));
  plan.queries.reserve(scans.entries().size());
  for (auto& [dbi, prefix] : scans.entries()) {
    Scan s;
    s.i = plan.queries.size();
    s.dbi = dbi;
    s.startingPoint = prefix + std::string(reinterpret_cast<const char*>(bound), 4);
    s.prefix = std::move(prefix);
    s.skipTimestamp = skipTimestamp;
    plan.queries.push_back(std::move(s));
  }
  plan.filter = filter;
  return plan;
}

}  // namespace tiervale::notehold::lmdb
