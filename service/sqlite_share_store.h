// Registered shares in a SQLite file: one instance of the service.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>

#include "service/share_store.h"

namespace ottersend::service {

class SqliteShareStore : public ShareStore {
 public:
  static Result<std::unique_ptr<ShareStore>> Open(const std::string& path);
  ~SqliteShareStore() override;
  Result<std::optional<Share>> Get(const std::string& id, Time now) override;
  Result<std::optional<std::string>> Owner(const std::string& id, Time now) override;
  Result<bool> Put(const Share& share, Time now) override;
  Status Remove(const std::string& id) override;
  int RemoveExpired(Time now) override;
  Status Polled(const std::string& id, Time now) override;
  int WithdrawUnpolled(Time polledBefore) override;
  Result<LiveCounts> CountLive(const std::string& hostDigest, const std::string& address, Time polledSince) override;

 private:
  explicit SqliteShareStore(sqlite3* db) : db_(db) {}
  // Rows of earlier versions: their host IDs become digests.
  Status hashPlainHostIDs();

  std::mutex mu_;  // guards db_: one statement at a time
  sqlite3* db_;
};

}  // namespace ottersend::service
