// Registered shares in a SQL database: a SQLite file for one instance of the
// service, or PostgreSQL, which several instances share. Every statement
// decides on its own, so instances need no other coordination.
#pragma once

#include <memory>

#include "service/share_store.h"
#include "service/sql.h"

namespace ottersend::service {

class SqlShareStore : public ShareStore {
 public:
  // `db` holds the shares table (made by its opener).
  explicit SqlShareStore(std::shared_ptr<SqlDb> db) : db_(std::move(db)) {}

  Result<std::optional<Share>> Get(const std::string& id, Time now) override;
  Result<std::optional<std::string>> Owner(const std::string& id, Time now) override;
  Result<bool> Put(const Share& share, Time now) override;
  Status Remove(const std::string& id) override;
  int RemoveExpired(Time now) override;
  Status Polled(const std::string& id, Time now) override;
  int WithdrawUnpolled(Time polledBefore) override;
  Result<LiveCounts> CountLive(const std::string& hostDigest, const std::string& address, Time polledSince) override;

 private:
  const std::shared_ptr<SqlDb> db_;
};

}  // namespace ottersend::service
