// The figures of one snapshot of a database, for the reader and the serving store alike.
#pragma once

#include <string>

#include "notehold/lmdb/lib.h"
#include "notehold/store_figures.h"

namespace tiervale::notehold::lmdb {

// Counting by kind walks the kind index's keys, not the events. path: the database
// directory, for the data file's size.
Result<StoreFigures> readFigures(const Environment& env, const std::string& path);

}  // namespace tiervale::notehold::lmdb
