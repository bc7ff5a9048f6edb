/*
 * Checks a request against fixed bounds and estimates the memory its filters hold.
 * requestBoundRefusal stops at the first bound passed, taking the id and the filter count before
 * each filter's lists, while filterBytes only adds up and refuses nothing.
 */
#include "relay/limits/filter_bounds.h"

#include <fmt/format.h>

namespace tiervale::relay {
namespace {

constexpr size_t kTextOverhead = 32;    // a std::string beside its characters
constexpr size_t kFilterOverhead = 160; // the optional lists, the tag map, the numbers

// An absent list counts as 0, like an empty one, so it passes every bound.
size_t listSize(const std::optional<std::vector<std::string>>& list) { return list ? list->size() : 0; }

size_t textBytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const std::string& t : texts) n += t.size() + kTextOverhead;
  return n;
}

}  // namespace

std::optional<std::string> requestBoundRefusal(const std::string& subId,
                                               const std::vector<nostr::Filter>& filters) {
  if (subId.size() > kMaxSubscriptionIdLength)
    return fmt::format("invalid: subscription id is longer than {} characters",
                       kMaxSubscriptionIdLength);
  if (filters.size() > kMaxFiltersPerReq)
    return fmt::format("blocked: too many filters (the most is {})", kMaxFiltersPerReq);
  for (const nostr::Filter& f : filters) {
    if (listSize(f.ids) > kMaxIdsPerFilter)
      return fmt::format("blocked: too many ids in one filter (the most is {})", kMaxIdsPerFilter);
    if (listSize(f.authors) > kMaxAuthorsPerFilter)
      return fmt::format("blocked: too many authors in one filter (the most is {})",
                         kMaxAuthorsPerFilter);
    // The sum runs over all tag names: lists of 600 and 500 make 1100 and are refused, though each
    // alone would pass.
    size_t values = 0;
    for (const auto& [key, list] : f.tags) values += list.size();
    if (values > kMaxTagValuesPerFilter)
      return fmt::format("blocked: too many tag values in one filter (the most is {})",
                         kMaxTagValuesPerFilter);
  }
  return std::nullopt;
}

size_t filterBytes(const std::vector<nostr::Filter>& filters) {
  size_t n = 0;
  for (const nostr::Filter& f : filters) {
    // A filter with one 64-character id and two kinds, nothing else, comes to 160 + (64 + 32) + 2
    // * 8 = 272.
    n += kFilterOverhead + f.search.size();
    if (f.ids) n += textBytes(*f.ids);
    if (f.authors) n += textBytes(*f.authors);
    if (f.kinds) n += f.kinds->size() * sizeof(int64_t);
    for (const auto& [key, list] : f.tags) n += key.size() + kTextOverhead + textBytes(list);
  }
  return n;
}

std::string subscriptionBytesRefusal() {
  // The shift turns bytes into KiB: 512 << 10 is shown as 512.
  return fmt::format(
      "blocked: the open subscriptions of this connection hold too much (the most is {} KiB "
      "of filters); close some first",
      kMaxSubscriptionBytes >> 10);
}

}  // namespace tiervale::relay
