// The export's walk: every stored event, oldest first, over one read transaction.
//
// It walks the created_at index forwards from since to until and reads each serial's
// record from raw; the filter's other conditions are checked on the decoded event. Only
// the event handed out is held, so memory stays flat however large the store.
//
// Thread-safety: one stream is used by one thread at a time (any thread: MDB_NOTLS).
#pragma once

#include <memory>

#include "nostr/event_stream.h"
#include "nostr/filter.h"
#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

// Errors: "failed to begin read transaction: ...", "ids are not supported by the export
// scan".
Result<std::unique_ptr<nostr::EventStream>> openOldestFirstScan(std::shared_ptr<Environment> env,
                                                                const nostr::Filter& filter);

}  // namespace tiervale::notehold::lmdb
