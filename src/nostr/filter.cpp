/*
 * Tests an event against a filter whose conditions must all hold, while the values listed within
 * one condition are alternatives. The cheap whole-field and time checks come first, the scan over
 * the event's tags last.
 */
#include "nostr/filter.h"

#include <algorithm>

namespace tiervale::nostr {
namespace {

template <typename T>
bool admits(const std::optional<std::vector<T>>& list, const T& value) {
  return !list || std::find(list->begin(), list->end(), value) != list->end();
}

bool hasTagWithValue(const Event& event, const std::string& key,
                     const std::vector<std::string>& values) {
  // Tags may repeat a key, so a tag whose value is not listed does not end the scan.
  for (const Tag& t : event.tags)
    if (t.size() >= 2 && t[0] == key && std::find(values.begin(), values.end(), t[1]) != values.end())
      return true;
  return false;
}

}  // namespace

bool matches(const Filter& filter, const Event& event) {
  if (!admits(filter.ids, event.id) || !admits(filter.authors, event.pubkey) ||
      !admits(filter.kinds, event.kind))
    return false;
  if (filter.since && event.created_at < *filter.since) return false;
  if (filter.until && event.created_at > *filter.until) return false;
  for (const auto& [key, values] : filter.tags)
    if (!hasTagWithValue(event, key, values)) return false;
  return true;
}

}  // namespace tiervale::nostr
