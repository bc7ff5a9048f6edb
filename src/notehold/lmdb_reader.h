// LMDBReader: read-only access to a database for the operator's tools (export, stats,
// backup). It opens the environment with MDB_RDONLY, creates nothing, takes no writer
// lock and never writes, so it may run beside a relay that serves from the same database
// (LMDB lets a second process read; each read sees one committed snapshot).
//
// Thread-safety: the reader may be used from several threads; a stream by one at a time.
// Streams keep the environment open, so they may outlive the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nostr/event_stream.h"
#include "nostr/filter.h"
#include "notehold/bans.h"
#include "util/status.h"

namespace tiervale::notehold {

// What stats prints.
struct StoreFigures {
  uint64_t events = 0;                               // records in "raw"
  std::vector<std::pair<uint16_t, uint64_t>> kinds;  // events per kind, most first (ties: lower kind first)
  uint64_t fileBytes = 0;                            // size of data.mdb
  uint64_t pagesUsed = 0;                            // pages up to the highest one in use
  uint64_t pageSize = 0;
  uint32_t highestSerial = 0;                        // 0 when nothing was ever stored
  uint16_t version = 0;                              // layout version; 0 when not written yet
  uint64_t bans = 0;                                 // entries of the ban list, every type
};

class LMDBReader {
 public:
  // Opens the database in directory path. Errors: "no database at <path>", "<path> is not
  // a tiervale database: ...", LMDB's.
  static util::Result<std::unique_ptr<LMDBReader>> Open(const std::string& path);
  ~LMDBReader();

  // Every stored event the filter matches, oldest first (created_at ascending; under one
  // created_at in the order they were saved), with no limit, over one read transaction:
  // memory stays flat whatever the store's size. since and until bound the walk of the
  // created_at index; the other conditions are NIP-01 matching on each decoded event (ids
  // and limit are not supported: ids is refused, limit ignored). A record that does not
  // decode is logged on standard error and skipped. Errors: "failed to begin read
  // transaction: ...", "ids are not supported by the export scan".
  util::Result<std::unique_ptr<nostr::EventStream>> ScanOldestFirst(const nostr::Filter& filter);

  // The figures of one snapshot. Counting by kind walks the kind index's keys, not the
  // events.
  util::Result<StoreFigures> Figures();

  // Every ban of the type, in the order of their values (none in a database made before
  // the ban list existed).
  util::Result<std::vector<Ban>> ListBans(BanType type);

  // A consistent copy of one snapshot into directory dir (made, with missing parents,
  // when absent), compacted (free pages left out, LMDB's MDB_CP_COMPACT); the copy is a
  // database of its own. Errors: "<dir> already holds a database" when dir/data.mdb
  // exists, "mkdir ...", LMDB's.
  util::Status CopyCompacted(const std::string& dir);

  struct Impl;

 private:
  explicit LMDBReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiervale::notehold
