#include "notehold/lmdb/query_plan.h"

#include <fmt/format.h>

#include <unordered_map>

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

// Scans in plan order, each (database, prefix) once with the number of times the filter
// names it.
class ScanList {
 public:
  void add(MDB_dbi dbi, std::string prefix, size_t copies = 1) {
    auto [it, added] = index_.try_emplace(std::to_string(dbi) + ':' + prefix, scans_.size());
    if (added) scans_.push_back({dbi, std::move(prefix), copies});
    else scans_[it->second].copies += copies;
  }
  struct Entry {
    MDB_dbi dbi;
    std::string prefix;
    size_t copies;
  };
  std::vector<Entry>& entries() { return scans_; }

 private:
  std::vector<Entry> scans_;
  std::unordered_map<std::string, size_t> index_;
};

// Distinct prefixes in first-seen order, each with how often it occurs.
std::vector<std::pair<std::string, size_t>> counted(std::vector<std::string> prefixes) {
  ScanList list;
  for (std::string& p : prefixes) list.add(0, std::move(p));
  std::vector<std::pair<std::string, size_t>> out;
  for (auto& e : list.entries()) out.emplace_back(std::move(e.prefix), e.copies);
  return out;
}

uint32_t upperBound(const std::optional<int64_t>& until) {
  if (!until) return 0xFFFFFFFF;
  auto u = static_cast<uint32_t>(*until);
  return u < 0xFFFFFFFF ? u + 1 : 0xFFFFFFFF;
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
      // Repeated authors and kinds are counted first, so the work is that of the
      // distinct pairs.
      std::vector<std::string> kinds;
      for (int64_t k : *filter.kinds) kinds.push_back(kindPrefix(k));
      auto distinctKinds = counted(std::move(kinds));
      for (const auto& [a, aCopies] : counted(std::move(authors).value()))
        for (const auto& [k, kCopies] : distinctKinds)
          scans.add(layout.indexPubkeyKind, a + k, aCopies * kCopies);
    } else {
      for (std::string& a : *authors) scans.add(layout.indexPubkey, std::move(a));
    }
    if (!filter.tags.empty()) {
      plan.extraFilter.emplace();
      plan.extraFilter->tags = filter.tags;
    }
  } else if (!filter.tags.empty()) {
    for (const auto& [letter, values] : filter.tags)
      for (const std::string& v : values) {
        TagIndexPrefix p = getTagIndexPrefix(layout, v);
        p.key.resize(p.offset);
        scans.add(p.dbi, std::move(p.key));
      }
    if (scans.entries().empty()) return Status::error("empty tag filters");
    if (filter.kinds) {
      plan.extraFilter.emplace();
      plan.extraFilter->kinds = filter.kinds;
    }
  } else if (holds(filter.kinds)) {
    for (int64_t k : *filter.kinds) scans.add(layout.indexKind, kindPrefix(k));
  } else {
    scans.add(layout.indexCreatedAt, std::string());
  }

  uint8_t bound[4];
  binary::putU32(bound, upperBound(filter.until));
  plan.queries.reserve(scans.entries().size());
  for (auto& [dbi, prefix, copies] : scans.entries()) {
    Scan s;
    s.i = plan.queries.size();
    s.dbi = dbi;
    s.startingPoint = prefix + std::string(reinterpret_cast<const char*>(bound), 4);
    s.prefix = std::move(prefix);
    s.skipTimestamp = skipTimestamp;
    s.copies = copies;
    plan.queries.push_back(std::move(s));
  }
  plan.since = filter.since ? static_cast<uint32_t>(*filter.since) : 0;
  return plan;
}

}  // namespace tiervale::notehold::lmdb
