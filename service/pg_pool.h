// PostgreSQL behind the SQL interface: a connection for each of the
// service's threads that run statements (a connection serves one statement
// at a time). A broken connection is made again before its next use; a
// failed statement is logged here, at most once a second.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "service/sql.h"

namespace ottersend::service {

class PgResult;

class PgPool : public SqlDb {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PgPool(Logger log) : log_(std::move(log)) {}
  ~PgPool() override;
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // A connection to the database `uri` names, with the service's time
  // limits; none, and why, when it cannot be made. The URI is checked first
  // (Connect).
  static PGconn* Open(const std::string& uri, std::string& why);
  // Opens `n` connections to the database `uri` names.
  Status Connect(const std::string& uri, int n);
  // Runs statements without parameters, as one transaction.
  Status Script(const char* sql);
  // Runs one statement on an idle connection; parameters are sent as text.
  Result<Rows> Exec(const std::string& sql, const std::vector<Param>& params = {}) override;

 private:
  template <typename Send>
  PgResult run(Send send);
  // Connects a broken connection again, unless an attempt failed a moment
  // ago.
  bool reconnect(PGconn* c);
  PgResult failed(PgResult r);
  PGconn* take();
  void give(PGconn* c);

  const Logger log_;
  std::vector<PGconn*> all_;  // owned; closed when the pool goes
  // The statements prepared on each connection (their names by their
  // text). Made by Connect; an entry is read and changed only by whoever
  // holds its connection.
  std::unordered_map<PGconn*, std::unordered_map<std::string, std::string>> prepared_;
  std::mutex mu_;             // guards idle_
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  std::atomic<Clock::rep> retryAt_{0};  // no attempt to connect again before this
  std::mutex warnMu_;                   // guards lastWarning_ and unlogged_
  Clock::time_point lastWarning_;
  size_t unlogged_ = 0;
};

}  // namespace ottersend::service
