// Query execution: the pull-based merge of a plan's index scans.
//
// The stream owns one read-only transaction and one cursor per index database, which the
// scans over that database share: a scan keeps only its place (a timestamp and a serial)
// and seeks back to it when another scan moved the cursor, so the memory a stream holds
// is a few dozen bytes per scan whatever the filter. Each scan walks its index backwards
// from its starting point (until, inclusive) and produces its next record only when the
// merge asks for it, so nothing is read far ahead of the reader. A scan
// takes only keys of exactly its prefix and a timestamp, so it runs in created_at order
// (a tag value's keys are not mixed with those of longer values beginning with it). A
// pending record is a view into the transaction, not a decoded event: one filter may make
// thousands of scans, and only the event at the top is decoded. The merge keeps each
// scan's pending record in a heap ordered by created_at, newest on top; the top is
// decoded and delivered only when it matches the plan's filter (nostr::matches, as live
// events are matched), has not expired (NIP-40: an expired event stays stored until the
// sweep deletes it) and has not been delivered already by another scan, so each event
// comes at most once and the limit counts delivered events. Ties are not ordered further;
// within one scan, events under one key come most recently saved first.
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
