#include "service/pg_pool.h"

#include <cstdlib>
#include <utility>

namespace ottersend::service {
namespace {

// How long a statement waits for a free connection. The pool has one for
// each thread that runs statements, so a wait this long means the database
// holds them all.
constexpr auto kWaitForConnection = std::chrono::seconds(5);
// After a failed attempt to connect again, broken connections fail their
// statements at once for this long: a database that is down does not cost
// every request a connect timeout.
constexpr auto kRetryConnectAfter = std::chrono::seconds(2);
// Failed statements are logged at most this often (with how many were not).
constexpr auto kWarnEvery = std::chrono::seconds(1);

}  // namespace

// A query's result, cleared when it goes.
class PgResult {
 public:
  // `connectionError`: why there is no result at all (the statement was not sent).
  PgResult(PGresult* r, std::string connectionError = "") : r_(r), connectionError_(std::move(connectionError)) {}
  ~PgResult() { PQclear(r_); }
  PgResult(PgResult&& other) noexcept
      : r_(std::exchange(other.r_, nullptr)), connectionError_(std::move(other.connectionError_)) {}
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  bool ok() const {
    auto s = PQresultStatus(r_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  std::string error() const {
    std::string e = r_ ? PQresultErrorMessage(r_) : connectionError_;
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e.empty() ? "no reply from the database" : e;
  }
  int rows() const { return PQntuples(r_); }
  int columns() const { return PQnfields(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col); }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  int64_t integer(int row, int col) const { return std::stoll(text(row, col)); }
  // Rows a data-changing statement touched.
  int changed() const {
    const char* n = PQcmdTuples(r_);
    return n && *n ? std::atoi(n) : 0;
  }

 private:
  PGresult* r_;
  std::string connectionError_;
};

PGconn* PgPool::Open(const std::string& uri, std::string& why) {
  // A database that stops answering holds no thread for long: connecting
  // and each statement have time limits, and an idle connection to a host
  // that went away is found out within about 10 s (the URI's own values
  // win).
  const char* keys[] = {"connect_timeout", "tcp_user_timeout",    "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "options",           "dbname",          nullptr};
  const char* values[] = {"5", "10000", "4", "2", "3", "-c statement_timeout=5000", uri.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (PQstatus(c) == CONNECTION_OK) return c;
  why = PQerrorMessage(c);
  PQfinish(c);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return nullptr;
}

PgPool::~PgPool() {
  for (PGconn* c : all_) PQfinish(c);
}

Status PgPool::Connect(const std::string& uri, int n) {
  // libpq's own message for a malformed URI repeats the URI, password
  // and all: it is checked first, and named without it.
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parseError);
  PQconninfoFree(parsed);
  if (parsed == nullptr) {
    PQfreemem(parseError);
    return Error("cannot connect to the database: invalid PostgreSQL URI");
  }
  for (int i = 0; i < n; ++i) {
    std::string why;
    PGconn* c = Open(uri, why);
    if (c == nullptr) return Error("cannot connect to the database: " + why);
    all_.push_back(c);
    idle_.push_back(c);
    prepared_[c];
  }
  return Ok();
}


Status PgPool::Script(const char* sql) {
  auto r = run([&](PGconn* c) { return PQexec(c, sql); });
  if (!r.ok()) return Error(r.error());
  return Ok();
}

Result<SqlDb::Rows> PgPool::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const auto& p : params)
    texts.push_back(std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                           : std::to_string(std::get<int64_t>(p)));
  std::vector<const char*> values;
  for (const auto& t : texts) values.push_back(t.c_str());
  auto r = run([&](PGconn* c) -> PGresult* {
    // Parsed and planned once on each connection, not at every request.
    auto& names = prepared_.at(c);
    auto it = names.find(sql);
    if (it == names.end()) {
      std::string name = "s" + std::to_string(names.size());
      PGresult* p = PQprepare(c, name.c_str(), sql.c_str(), static_cast<int>(values.size()), nullptr);
      if (PQresultStatus(p) != PGRES_COMMAND_OK) return p;
      PQclear(p);
      it = names.emplace(sql, std::move(name)).first;
    }
    return PQexecPrepared(c, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
  });
  if (!r.ok()) return Error(r.error());
  Rows rows;
  for (int i = 0; i < r.rows(); ++i) {
    auto& row = rows.Values.emplace_back();
    for (int c = 0; c < r.columns(); ++c)
      row.push_back(r.null(i, c) ? std::nullopt : std::optional<std::string>(r.text(i, c)));
  }
  rows.Changed = r.changed();
  return rows;
}

template <typename Send>
PgResult PgPool::run(Send send) {
  PGconn* c = take();
  if (!c) return failed(PgResult(nullptr, "every database connection is busy"));
  // A connection broken by a restart of the database is made again, once
  // a statement: before it, or when the statement finds it broken (almost
  // always one the database closed while idle, so the statement never
  // ran), and the statement is then sent again once; a taken offer whose
  // reply was lost is the rare cost.
  const bool broken = PQstatus(c) != CONNECTION_OK;
  PGresult* raw = nullptr;
  if (!broken || reconnect(c)) {
    raw = send(c);
    if (PQstatus(c) == CONNECTION_BAD && !broken) {
      PQclear(raw);
      raw = reconnect(c) ? send(c) : nullptr;
    }
  }
  PgResult r(raw, raw ? "" : PQerrorMessage(c));
  give(c);
  return r.ok() ? std::move(r) : failed(std::move(r));
}


bool PgPool::reconnect(PGconn* c) {
  const auto now = Clock::now();
  if (now < Clock::time_point(Clock::duration(retryAt_.load()))) return false;
  PQreset(c);
  prepared_.at(c).clear();  // a new session has none
  if (PQstatus(c) == CONNECTION_OK) return true;
  retryAt_ = (Clock::now() + kRetryConnectAfter).time_since_epoch().count();
  return false;
}


PgResult PgPool::failed(PgResult r) {
  size_t quiet = 0;
  {
    std::lock_guard lk(warnMu_);
    const auto now = Clock::now();
    if (now - lastWarning_ < kWarnEvery) {
      ++unlogged_;
      return r;
    }
    lastWarning_ = now;
    quiet = std::exchange(unlogged_, 0);
  }
  log_.Warn("database statement failed", {{"error", r.error()}, {"unlogged", quiet}});
  return r;
}


PGconn* PgPool::take() {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, kWaitForConnection, [&] { return !idle_.empty(); })) return nullptr;
  PGconn* c = idle_.back();
  idle_.pop_back();
  return c;
}

void PgPool::give(PGconn* c) {
  {
    std::lock_guard lk(mu_);
    idle_.push_back(c);
  }
  cv_.notify_one();
}

}  // namespace ottersend::service
