// Query execution: the pull-based merge of a plan's index scans.
//
// The stream owns one read-only transaction and one cursor per scan. Each scan walks its
// index backwards from just below its starting point and produces its next matching record
// only when the merge asks for it, so nothing is read far ahead of the reader. A pending
// record is a view into the transaction, not a decoded event: one filter may make
// thousands of scans, and only the event handed out is decoded (a record the extra filter
// has to look at is decoded once more for that). The merge keeps each scan's pending
// record in a heap ordered by created_at, newest on top, and hands out the top; ties are
// not ordered further, and within one scan events under one key come most recently saved
// first. It does not de-duplicate: an event found by two scans comes, and counts, twice.
//
// A scan ends at the end of its prefix, at a key older than since, at the front of the
// index, or at a record that is missing or does not decode (logged; the events further
// down that scan are not delivered). The stream ends when the limit is reached, every
// scan has ended, or the context has ended. Destroying it early releases the transaction
// and the cursors. The transaction begins when the stream is opened: one that cannot
// begin (the reader table is full) is an error of the query, so no caller mistakes it for
// "nothing stored".
//
// Thread-safety: one stream is used by one thread at a time (any thread: MDB_NOTLS).
#pragma once

#include <memory>

#include "nostr/event_stream.h"
#include "notehold/lmdb/lib.h"
#include "notehold/lmdb/query_plan.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::notehold::lmdb {

// Errors: "failed to begin read transaction: <LMDB's message>".
util::Result<std::unique_ptr<nostr::EventStream>> openQueryStream(std::shared_ptr<Environment> env,
                                                                  Plan plan, size_t limit,
                                                                  util::Context ctx);

}  // namespace tiervale::notehold::lmdb
