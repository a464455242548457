// A SQLite file with the shares table: one instance of the service. Opening
// makes the table, or brings one of an earlier version up to date.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include "service/sql.h"

namespace ottersend::service {

class SqliteDb : public SqlDb {
 public:
  static Result<std::shared_ptr<SqliteDb>> Open(const std::string& path);
  ~SqliteDb() override;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  Result<Rows> Exec(const std::string& sql, const std::vector<Param>& params = {}) override;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  // Rows of earlier versions: their host IDs become digests.
  Status hashPlainHostIDs();

  std::mutex mu_;  // guards db_: one statement at a time
  sqlite3* const db_;
};

}  // namespace ottersend::service
