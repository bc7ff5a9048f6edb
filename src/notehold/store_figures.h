// The figures of a database that `tiervale stats` prints and the management API's stats
// answer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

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
  uint64_t blobs = 0;                                // media blobs recorded, each once
  uint64_t blobBytes = 0;                            // and their bytes
};

}  // namespace tiervale::notehold
