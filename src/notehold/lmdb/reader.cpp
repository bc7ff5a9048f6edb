#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "notehold/binary/big_endian.h"
#include "notehold/lmdb/figures.h"
#include "notehold/lmdb/bans.h"
#include "notehold/lmdb/lib.h"
#include "notehold/lmdb/migration.h"
#include "notehold/lmdb/oldest_first_scan.h"
#include "notehold/lmdb_reader.h"

namespace tiervale::notehold {

using util::Result;
using util::Status;

struct LMDBReader::Impl {
  std::string path;
  std::shared_ptr<lmdb::Environment> env;
};

LMDBReader::LMDBReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LMDBReader::~LMDBReader() = default;

util::Result<std::unique_ptr<LMDBReader>> LMDBReader::Open(const std::string& path) {
  auto env = lmdb::Environment::open(path, 0, lmdb::Access::ReadOnly);
  if (!env.ok()) return env.status();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->env = std::move(env).value();
  return std::unique_ptr<LMDBReader>(new LMDBReader(std::move(impl)));
}

util::Result<std::unique_ptr<nostr::EventStream>> LMDBReader::ScanOldestFirst(
    const nostr::Filter& filter) {
  return lmdb::openOldestFirstScan(impl_->env, filter);
}

util::Result<StoreFigures> LMDBReader::Figures() { return lmdb::readFigures(*impl_->env, impl_->path); }

util::Result<std::vector<Ban>> LMDBReader::ListBans(BanType type) {
  std::vector<Ban> bans;
  Status s = lmdb::withTxn(impl_->env->env(), MDB_RDONLY, [&](MDB_txn* txn) -> Status {
    auto read = lmdb::readBans(txn, impl_->env->layout(), type);
    if (!read.ok()) return read.status();
    bans = std::move(read).value();
    return {};
  });
  if (!s.ok()) return s;
  return bans;
}

util::Status LMDBReader::CopyCompacted(const std::string& dir) {
  if (Status s = lmdb::makeDirectories(dir); !s.ok()) return s;
  struct stat st {};
  if (::stat((dir + "/data.mdb").c_str(), &st) == 0)
    return Status::error(fmt::format("{} already holds a database", dir));
  if (int rc = mdb_env_copy2(impl_->env->env(), dir.c_str(), MDB_CP_COMPACT))
    return lmdb::lmdbError("mdb_env_copy2", rc);
  return {};
}

}  // namespace tiervale::notehold
