// The filter reader, its writer (what is read is written so that it reads back the
// same), the store's query planning, and live matching against the events a filter
// names.
#include "fuzz_check.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "notehold/lmdb/query_plan.h"

using namespace tiervale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto filter = nostr::parseFilter(fuzzText(data, size));
  if (!filter.ok()) return 0;
  std::string json = nostr::filterToJson(*filter);
  auto back = nostr::parseFilter(json);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == *filter);

  notehold::lmdb::Layout layout{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  (void)notehold::lmdb::prepareQueries(layout, *filter);

  // An event built from the filter's own first values matches it whenever each list the
  // filter holds is non-empty and the time bounds leave room.
  nostr::Event event;
  if (filter->ids && !filter->ids->empty()) event.id = filter->ids->front();
  if (filter->authors && !filter->authors->empty()) event.pubkey = filter->authors->front();
  if (filter->kinds && !filter->kinds->empty()) event.kind = filter->kinds->front();
  for (const auto& [key, values] : filter->tags)
    if (!values.empty()) event.tags.push_back({key, values.front()});
  event.created_at = filter->since.value_or(filter->until.value_or(0));
  bool satisfiable = (!filter->ids || !filter->ids->empty()) &&
                     (!filter->authors || !filter->authors->empty()) &&
                     (!filter->kinds || !filter->kinds->empty()) &&
                     (!filter->since || !filter->until || *filter->since <= *filter->until);
  for (const auto& [key, values] : filter->tags) satisfiable = satisfiable && !values.empty();
  FUZZ_CHECK(nostr::matches(*filter, event) == satisfiable);
  return 0;
}
