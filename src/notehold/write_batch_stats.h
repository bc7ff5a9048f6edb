// What the store's writer reports of one write batch to an observer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tiervale::notehold {

struct WriteBatchStats {
  size_t requests = 0;                     // saves and deletes the batch carried
  std::chrono::nanoseconds commitTime{0};  // mdb_txn_commit, the disk sync included
};

// Called on the writer thread after each batch; must be cheap and must not call into
// the store.
using WriteBatchObserver = std::function<void(const WriteBatchStats&)>;

}  // namespace tiervale::notehold
