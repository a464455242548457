#include "service/postgres_storage.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "types/signaling_message.h"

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

// A connection for each of the service's threads that run statements: a
// connection serves one statement at a time. A broken one is made again
// before its next use.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pool(Logger log) : log_(std::move(log)) {}
  ~Pool() {
    for (PGconn* c : all_) PQfinish(c);
  }

  Status Connect(const std::string& uri, int n) {
    // libpq's own message for a malformed URI repeats the URI, password
    // and all: it is checked first, and named without it.
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parseError);
    PQconninfoFree(parsed);
    if (parsed == nullptr) {
      PQfreemem(parseError);
      return Error("cannot connect to the database: invalid PostgreSQL URI");
    }
    // A database that stops answering holds no thread for long: connecting
    // and each statement have time limits (the URI's own values win).
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "options", "dbname", nullptr};
    const char* values[] = {"5", "10000", "-c statement_timeout=5000", uri.c_str(), nullptr};
    for (int i = 0; i < n; ++i) {
      PGconn* c = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
      if (PQstatus(c) != CONNECTION_OK) {
        std::string why = PQerrorMessage(c);
        PQfinish(c);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return Error("cannot connect to the database: " + why);
      }
      all_.push_back(c);
      idle_.push_back(c);
    }
    return Ok();
  }

  // Runs statements without parameters, as one transaction.
  PgResult Script(const char* sql) {
    return Run([&](PGconn* c) { return PQexec(c, sql); });
  }

  // Runs one statement with text parameters on an idle connection. A
  // failure is logged here; callers decide what it means for the request.
  PgResult Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    return Run([&](PGconn* c) {
      return PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    });
  }

 private:
  template <typename Send>
  PgResult Run(Send send) {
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

  // Connects a broken connection again, unless an attempt failed a moment
  // ago.
  bool reconnect(PGconn* c) {
    const auto now = Clock::now();
    if (now < Clock::time_point(Clock::duration(retryAt_.load()))) return false;
    PQreset(c);
    if (PQstatus(c) == CONNECTION_OK) return true;
    retryAt_ = (Clock::now() + kRetryConnectAfter).time_since_epoch().count();
    return false;
  }

  PgResult failed(PgResult r) {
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

  PGconn* take() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWaitForConnection, [&] { return !idle_.empty(); })) return nullptr;
    PGconn* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void give(PGconn* c) {
    {
      std::lock_guard lk(mu_);
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  const Logger log_;
  std::vector<PGconn*> all_;  // owned; closed when the pool goes
  std::mutex mu_;             // guards idle_
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  std::atomic<Clock::rep> retryAt_{0};  // no attempt to connect again before this
  std::mutex warnMu_;                   // guards lastWarning_ and unlogged_
  Clock::time_point lastWarning_;
  size_t unlogged_ = 0;
};

// One statement per step, each safe when several instances run it at once;
// the lock keeps two instances from making the tables at the same moment.
constexpr const char* kSchema = R"(
SET client_min_messages = warning;
SELECT pg_advisory_xact_lock(7251846);
CREATE TABLE IF NOT EXISTS shares (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  metadata TEXT NOT NULL,
  expires_unix BIGINT NOT NULL,
  withdrawn BOOLEAN NOT NULL DEFAULT FALSE);
CREATE INDEX IF NOT EXISTS shares_by_host ON shares (host_id);
CREATE TABLE IF NOT EXISTS offers (
  client_id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL,
  sdp TEXT NOT NULL,
  at TIMESTAMPTZ NOT NULL DEFAULT now(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT now(),
  taken BOOLEAN NOT NULL DEFAULT FALSE,
  answer TEXT);
CREATE INDEX IF NOT EXISTS offers_by_share ON offers (transfer_id, at);
CREATE TABLE IF NOT EXISTS senders (
  transfer_id TEXT PRIMARY KEY,
  last_poll TIMESTAMPTZ NOT NULL,
  busy BOOLEAN NOT NULL);
ALTER TABLE shares ADD COLUMN IF NOT EXISTS address TEXT NOT NULL DEFAULT '';
ALTER TABLE shares ADD COLUMN IF NOT EXISTS polled_unix BIGINT NOT NULL DEFAULT extract(epoch FROM now())::bigint;
ALTER TABLE offers ADD COLUMN IF NOT EXISTS address TEXT NOT NULL DEFAULT '';
)";

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " seconds"; }
std::string Milliseconds(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " milliseconds"; }
std::string Unix(Time t) { return std::to_string(t.UnixSeconds()); }

// A text[] parameter's literal: every element quoted, quotes and
// backslashes escaped.
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

class PostgresShareStore : public ShareStore {
 public:
  explicit PostgresShareStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<std::optional<Share>> Get(const std::string& id, Time now) override {
    auto r = pool_->Exec(
        "SELECT host_id, metadata, address, polled_unix FROM shares "
        "WHERE id = $1 AND expires_unix >= $2 AND NOT withdrawn",
        {id, Unix(now)});
    if (!r.ok()) return Error("read share: " + r.error());
    if (r.rows() == 0) return std::optional<Share>();
    auto meta = types::DecodeMetaData(r.text(0, 1));
    if (!meta || meta->TimeOutUTC < now) return std::optional<Share>();
    return std::optional<Share>(Share{id, r.text(0, 0), *meta, r.text(0, 2), Time::FromUnix(r.integer(0, 3), 0)});
  }

  Result<std::optional<std::string>> Owner(const std::string& id, Time now) override {
    auto r = pool_->Exec("SELECT host_id FROM shares WHERE id = $1 AND expires_unix >= $2",
                         {id, std::to_string(now.UnixSeconds())});
    if (!r.ok()) return Error("read share: " + r.error());
    if (r.rows() == 0) return std::optional<std::string>();
    return std::optional<std::string>(r.text(0, 0));
  }

  Result<bool> Put(const Share& share, Time now) override {
    auto r = pool_->Exec(
        "INSERT INTO shares (id, host_id, metadata, expires_unix, withdrawn, address, polled_unix) "
        "VALUES ($1, $2, $3, $4, FALSE, $6, $5) "
        "ON CONFLICT (id) DO UPDATE SET host_id = $2, metadata = $3, expires_unix = $4, withdrawn = FALSE, "
        "address = $6, polled_unix = $5 "
        "WHERE shares.host_id = $2 OR shares.expires_unix < $5",
        {share.ID, share.HostID, types::Encode(share.Meta), Unix(share.Meta.TimeOutUTC), Unix(now), share.Address});
    if (!r.ok()) return Error("store share: " + r.error());
    return r.changed() > 0;
  }

  Status Remove(const std::string& id) override {
    auto r = pool_->Exec("UPDATE shares SET withdrawn = TRUE WHERE id = $1", {id});
    if (!r.ok()) return Error("remove share: " + r.error());
    return Ok();
  }

  int RemoveExpired(Time now) override {
    auto r = pool_->Exec("DELETE FROM shares WHERE expires_unix < $1", {std::to_string(now.UnixSeconds())});
    return r.ok() ? r.changed() : 0;
  }

  Status Polled(const std::string& id, Time now) override {
    auto r = pool_->Exec("UPDATE shares SET polled_unix = $2 WHERE id = $1", {id, Unix(now)});
    if (!r.ok()) return Error("record poll: " + r.error());
    return Ok();
  }

  int WithdrawUnpolled(Time polledBefore) override {
    auto r = pool_->Exec("UPDATE shares SET withdrawn = TRUE WHERE NOT withdrawn AND polled_unix < $1",
                         {Unix(polledBefore)});
    return r.ok() ? r.changed() : 0;
  }

  Result<LiveCounts> CountLive(const std::string& hostDigest, const std::string& address,
                               Time polledSince) override {
    auto r = pool_->Exec(
        "SELECT COUNT(*), COUNT(*) FILTER (WHERE host_id = $1), COUNT(*) FILTER (WHERE address = $2) "
        "FROM shares WHERE NOT withdrawn AND polled_unix >= $3",
        {hostDigest, address, Unix(polledSince)});
    if (!r.ok() || r.rows() == 0) return Error("count shares: " + r.error());
    return LiveCounts{r.integer(0, 0), r.integer(0, 1), r.integer(0, 2)};
  }

 private:
  std::shared_ptr<Pool> pool_;
};

// The relay's rows: an offer is waiting until a host takes it, then waits
// for its answer. `at` is when its current wait began (when it was queued,
// then when it was taken and answered); `last_seen` when its receiver last
// asked; `address` the tag of the address it came from. The Clock
// arguments are not used: the database's clock is the one
// all instances share.
class PostgresRelay : public Relay {
 public:
  PostgresRelay(std::shared_ptr<Pool> pool, Times times)
      : pool_(std::move(pool)), answerWait_(Seconds(times.AnswerWait)), receiverGone_(Seconds(times.ReceiverGone)),
        receiverLeft_(Milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(times.AnswerWait) / 5)) {}

  Result<std::pair<Queueing, std::string>> AddOffer(const std::string& transferID, const std::string& sdp,
                                                    const std::string& from, Clock::time_point) override {
    // Counted and added in one statement: requests adding at the same
    // moment (on any instance) may each pass the count, so a cap can be
    // exceeded by that many; it bounds a flood, not an exact number. The
    // reply: whether it was added, and whether the share had room.
    std::string id = NewClientID();
    auto r = pool_->Exec(
        "WITH waiting AS (SELECT COUNT(*) AS n, COUNT(*) FILTER (WHERE address = $4) AS mine FROM offers "
        "  WHERE transfer_id = $1 AND NOT taken AND last_seen >= now() - $5::interval), "
        "everyone AS (SELECT COUNT(*) AS n FROM offers), "
        "added AS (INSERT INTO offers (client_id, transfer_id, sdp, address) "
        "  SELECT $2, $1, $3, $4 FROM waiting, everyone WHERE waiting.n < $6 AND everyone.n < $7 AND waiting.mine < $8 "
        "  RETURNING client_id) "
        "SELECT (SELECT COUNT(*) FROM added), waiting.n < $6 AND everyone.n < $7 FROM waiting, everyone",
        {transferID, id, sdp, from, receiverGone_, std::to_string(kMaxOffersPerShare),
         std::to_string(kMaxClients), std::to_string(kMaxOffersPerAddress)});
    if (!r.ok() || r.rows() == 0) return Error("store offer: " + r.error());
    if (r.integer(0, 0) == 1) return std::pair(Queueing::Queued, std::move(id));
    return std::pair(r.text(0, 1) == "t" ? Queueing::AddressFull : Queueing::Full, std::string());
  }

  Result<std::optional<Offer>> TakeOffer(const std::string& transferID, const std::vector<std::string>& full,
                                         Clock::time_point now) override {
    // Offers whose receivers have gone are passed over, not answered one by
    // one (the sweep deletes them); of the rest, the oldest not from a full
    // address (else the oldest) is taken by exactly one host poll.
    auto r = pool_->Exec(
        "UPDATE offers SET taken = TRUE, at = now() WHERE client_id = ("
        "  SELECT client_id FROM offers WHERE transfer_id = $1 AND NOT taken "
        "  AND last_seen >= now() - $2::interval ORDER BY address = ANY($3::text[]), at LIMIT 1 "
        "  FOR UPDATE SKIP LOCKED) RETURNING client_id, sdp, address",
        {transferID, receiverGone_, TextArray(full)});
    if (!r.ok()) return Error("take offer: " + r.error());
    if (r.rows() == 0) return std::optional<Offer>();
    return std::optional<Offer>(Offer{r.text(0, 0), r.text(0, 1), r.text(0, 2), now});
  }

  Result<bool> Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
                      Clock::time_point) override {
    auto r = pool_->Exec(
        "UPDATE offers SET answer = $3, at = now() WHERE client_id = $1 AND transfer_id = $2 AND answer IS NULL "
        "AND " + Live(4, 5),
        {clientID, transferID, sdp, answerWait_, receiverGone_});
    if (!r.ok()) return Error("store answer: " + r.error());
    return r.changed() == 1;
  }

  AnswerReply GetAnswer(const std::string& clientID, Clock::time_point) override {
    // The sender's state comes with it: no sender row polled lately is
    // offline, as in Sender.
    auto r = pool_->Exec(
        "UPDATE offers SET last_seen = now() WHERE client_id = $1 AND " + Live(2, 3) +
            " RETURNING answer, (SELECT busy FROM senders WHERE senders.transfer_id = offers.transfer_id "
            "AND last_poll >= now() - $4::interval)",
        {clientID, answerWait_, receiverGone_, Seconds(kSenderGone)});
    if (!r.ok()) return {AnswerState::Unavailable};
    if (r.rows() == 0) return {AnswerState::Unknown};
    if (!r.null(0, 0)) return {AnswerState::Ready, r.text(0, 0)};
    if (r.null(0, 1)) return {AnswerState::Pending, "", SenderState::Offline};
    return {AnswerState::Pending, "", r.text(0, 1) == "t" ? SenderState::Busy : SenderState::Waiting};
  }

  Result<bool> Withdraw(const std::string& clientID) override {
    auto r = pool_->Exec("DELETE FROM offers WHERE client_id = $1", {clientID});
    if (!r.ok()) return Error("withdraw offer: " + r.error());
    return r.changed() == 1;
  }

  Result<Waiting> SenderPolled(const std::string& transferID, bool busy, const std::vector<std::string>& full,
                               Clock::time_point) override {
    auto r = pool_->Exec(
        "WITH polled AS (INSERT INTO senders (transfer_id, last_poll, busy) VALUES ($1, now(), $2) "
        "  ON CONFLICT (transfer_id) DO UPDATE SET last_poll = now(), busy = $2) "
        "SELECT COUNT(*), COUNT(*) FILTER (WHERE NOT address = ANY($4::text[])) FROM offers "
        "WHERE transfer_id = $1 AND NOT taken AND last_seen >= now() - $3::interval",
        {transferID, busy ? "true" : "false", receiverGone_, TextArray(full)});
    if (!r.ok() || r.rows() == 0) return Error("store sender: " + r.error());
    return Waiting{static_cast<size_t>(r.integer(0, 0)), static_cast<size_t>(r.integer(0, 1))};
  }

  Result<SenderState> Sender(const std::string& transferID, Clock::time_point) override {
    auto r = pool_->Exec("SELECT busy FROM senders WHERE transfer_id = $1 AND last_poll >= now() - $2::interval",
                         {transferID, Seconds(kSenderGone)});
    if (!r.ok()) return Error("read sender: " + r.error());
    if (r.rows() == 0) return SenderState::Offline;
    return r.text(0, 0) == "t" ? SenderState::Busy : SenderState::Waiting;
  }

  void Forget(const std::string& transferID) override {
    pool_->Exec("DELETE FROM offers WHERE transfer_id = $1 AND answer IS NULL", {transferID});
    pool_->Exec("DELETE FROM senders WHERE transfer_id = $1", {transferID});
  }

  void Sweep(Clock::time_point) override {
    pool_->Exec("DELETE FROM offers WHERE NOT " + Live(1, 2) + " OR last_seen < now() - $3::interval",
                {answerWait_, receiverGone_, receiverLeft_});
    pool_->Exec("DELETE FROM senders WHERE last_poll < now() - $1::interval", {answerWait_});
  }

 private:
  // Whether a row's receiver is still there: its offer waits while it keeps
  // asking, and once taken, the answer is awaited and fetched for so long.
  // The arguments are the parameters' numbers of the two times.
  static std::string Live(int answerWait, int receiverGone) {
    return "(CASE WHEN taken THEN at >= now() - $" + std::to_string(answerWait) +
           "::interval ELSE last_seen >= now() - $" + std::to_string(receiverGone) + "::interval END)";
  }

  std::shared_ptr<Pool> pool_;
  const std::string answerWait_, receiverGone_;  // Times, as intervals
  const std::string receiverLeft_;  // a receiver that has not asked for this long is gone also once answered
};

}  // namespace

Result<Storage> OpenPostgresStorage(const std::string& uri, Logger log, int connections, Relay::Times times) {
  auto pool = std::make_shared<Pool>(std::move(log));
  if (auto st = pool->Connect(uri, connections); !st) return st.error();
  // Several statements in one call run as one transaction: the lock is held
  // until the tables are there.
  if (auto r = pool->Script(kSchema); !r.ok()) return Error("create schema: " + r.error());
  return Storage{std::make_unique<PostgresShareStore>(pool), std::make_unique<PostgresRelay>(pool, times)};
}

}  // namespace ottersend::service
