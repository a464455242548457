/*
 * Keeps registered shares in one SQLite table. Open creates or upgrades the table and converts old
 * rows before anyone gets the store. After that each operation locks mu_, prepares a statement,
 * binds its values and steps it, so calls from several threads run one after another. A share
 * leaves in two stages: Remove and WithdrawUnpolled only set its withdrawn flag, which hides it
 * from Get but keeps its ID with its owner, and RemoveExpired deletes the row once its time is
 * over.
 */
#include "service/sqlite_share_store.h"

#include <vector>

#include "service/host_key.h"

namespace ottersend::service {
namespace {

// A prepared statement that finalizes itself. Values are always bound, never
// written into the SQL text.
class Stmt {
 public:
  // The result of the prepare is not looked at here: on failure s_ stays null and Step answers
  // SQLITE_ERROR, so callers need to check only Step.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the encoded metadata
    // may be gone before Step runs.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  std::string Text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    // A NULL column becomes an empty string. The length comes from SQLite, so text with a zero
    // byte inside is not cut short.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The message is that of the connection's latest failure, so it has to be fetched before another
// call on db and before db is closed.
Error DbError(sqlite3* db, const char* what) { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

}  // namespace

Result<std::unique_ptr<ShareStore>> SqliteShareStore::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // SQLite normally hands back a connection even when opening fails. It carries the error message
  // and still has to be closed, in that order.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    Error e = DbError(db, "open database");
    sqlite3_close(db);
    return e;
  }
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      // A commit is written, not flushed to the disk each time: a power cut
      // may lose the last registrations, and their hosts register them again
      // when the service no longer knows them.
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS shares ("
      "  id TEXT PRIMARY KEY,"
      "  host_id TEXT NOT NULL,"
      "  metadata TEXT NOT NULL,"
      "  expires_unix INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS shares_by_host ON shares(host_id);";
  // Runs the statements in order and stops at the first that fails.
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = DbError(db, "create schema");
    sqlite3_close(db);
    return e;
  }
  // Databases of earlier versions lack the withdrawn flag (their withdrawn
  // shares were deleted), the registering address and the time of the last
  // poll (their shares count as polled now), and hold host IDs themselves.
  sqlite3_exec(db, "ALTER TABLE shares ADD COLUMN withdrawn INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
  // The result is ignored because the statement fails whenever the column is already there, as it
  // is on every open after the first.
  sqlite3_exec(db, "ALTER TABLE shares ADD COLUMN address TEXT NOT NULL DEFAULT ''", nullptr, nullptr, nullptr);
  // Only the open that really adds the column stamps the old rows. Left at 0 they would look
  // unpolled for ages, and the next WithdrawUnpolled would withdraw them; stamping on every open
  // would instead wipe the real poll times.
  if (sqlite3_exec(db, "ALTER TABLE shares ADD COLUMN polled_unix INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                   nullptr) == SQLITE_OK)
    sqlite3_exec(db, "UPDATE shares SET polled_unix = CAST(strftime('%s', 'now') AS INTEGER)", nullptr, nullptr,
                 nullptr);
  // From here the store owns the connection: an early return closes it through the destructor.
  auto store = std::unique_ptr<SqliteShareStore>(new SqliteShareStore(db));
  if (auto st = store->hashPlainHostIDs(); !st) return st.error();
  return std::unique_ptr<ShareStore>(std::move(store));
}

// Collects the rows first and updates them after the SELECT is finalized, so the scan never runs
// over rows that are being changed. Each update commits by itself; after an error the rows before
// it stay converted.
Status SqliteShareStore::hashPlainHostIDs() {
  std::lock_guard lk(mu_);
  struct Row {
    std::string ID, Host, Metadata;
  };
  std::vector<Row> plain;
  {
    Stmt s(db_, "SELECT id, host_id, metadata FROM shares WHERE host_id NOT LIKE 'b2:%'");
    while (s.Step() == SQLITE_ROW) {
      auto meta = types::DecodeMetaData(s.Text(2));
      // Metadata that does not decode is replaced by an empty record, and the row is still
      // converted.
      types::MetaData m = meta ? *meta : types::MetaData{};
      // The metadata holds the host ID a second time; it is cleared so that the plain ID stays in
      // neither column.
      m.HostID.clear();
      plain.push_back({s.Text(0), HostDigest(s.Text(1)), types::Encode(m)});
    }
  }
  for (const auto& row : plain) {
    Stmt u(db_, "UPDATE shares SET host_id = ?2, metadata = ?3 WHERE id = ?1");
    u.Bind(1, row.ID).Bind(2, row.Host).Bind(3, row.Metadata);
    if (u.Step() != SQLITE_DONE) return DbError(db_, "hash host IDs");
  }
  return Ok();
}

SqliteShareStore::~SqliteShareStore() { sqlite3_close(db_); }

// Expiry is checked twice, because the column holds whole seconds and the metadata the exact time.
// A share ending at 100.4 is stored as 100: at 100.7 the query still finds it (100 >= 100), and
// the comparison with TimeOutUTC then drops it. Metadata that does not decode also reads as no
// share.
Result<std::optional<Share>> SqliteShareStore::Get(const std::string& id, Time now) {
  std::lock_guard lk(mu_);
  Stmt s(db_,
         "SELECT host_id, metadata, address, polled_unix FROM shares "
         "WHERE id = ?1 AND expires_unix >= ?2 AND withdrawn = 0");
  s.Bind(1, id).Bind(2, now.UnixSeconds());
  int rc = s.Step();
  if (rc == SQLITE_DONE) return std::optional<Share>();
  if (rc != SQLITE_ROW) return DbError(db_, "read share");
  auto meta = types::DecodeMetaData(s.Text(1));
  if (!meta || meta->TimeOutUTC < now) return std::optional<Share>();
  return std::optional<Share>(Share{id, s.Text(0), *meta, s.Text(2), Time::FromUnix(s.Int(3), 0)});
}

// Unlike Get, this also finds withdrawn shares: until it expires, an ID still belongs to the host
// that registered it.
Result<std::optional<std::string>> SqliteShareStore::Owner(const std::string& id, Time now) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT host_id FROM shares WHERE id = ?1 AND expires_unix >= ?2");
  s.Bind(1, id).Bind(2, now.UnixSeconds());
  int rc = s.Step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return DbError(db_, "read share");
  return std::optional<std::string>(s.Text(0));
}

// One statement inserts or takes over the row, so no check can go stale before the write. An
// existing row changes only for its own host or after expiry. With host A's row expiring at 100,
// host B gets false at 100 and the ID at 101. A host that registers its withdrawn share again
// makes it live.
Result<bool> SqliteShareStore::Put(const Share& share, Time now) {
  std::lock_guard lk(mu_);
  Stmt s(db_,
         "INSERT INTO shares (id, host_id, metadata, expires_unix, withdrawn, address, polled_unix) "
         "VALUES (?1, ?2, ?3, ?4, 0, ?6, ?5) "
         "ON CONFLICT(id) DO UPDATE SET host_id = ?2, metadata = ?3, expires_unix = ?4, withdrawn = 0, "
         "address = ?6, polled_unix = ?5 "
         "WHERE shares.host_id = ?2 OR shares.expires_unix < ?5");
  s.Bind(1, share.ID)
      .Bind(2, share.HostID)
      .Bind(3, types::Encode(share.Meta))
      .Bind(4, share.Meta.TimeOutUTC.UnixSeconds())
      .Bind(5, now.UnixSeconds())
      .Bind(6, share.Address);
  if (s.Step() != SQLITE_DONE) return DbError(db_, "store share");
  // Zero changes means another host holds the ID. The count is that of the connection's last
  // write, so it must be read while mu_ is still held.
  return sqlite3_changes(db_) > 0;
}

// An unknown ID matches no row and is a success too.
Status SqliteShareStore::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "UPDATE shares SET withdrawn = 1 WHERE id = ?1");
  s.Bind(1, id);
  if (s.Step() != SQLITE_DONE) return DbError(db_, "remove share");
  return Ok();
}

// The exact opposite of the test in Owner: a row expiring in this very second stays. A failed
// delete reports 0.
int SqliteShareStore::RemoveExpired(Time now) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "DELETE FROM shares WHERE expires_unix < ?1");
  s.Bind(1, now.UnixSeconds());
  return s.Step() == SQLITE_DONE ? sqlite3_changes(db_) : 0;
}

// Leaves the withdrawn flag alone: polling does not revive a share, only Put does.
Status SqliteShareStore::Polled(const std::string& id, Time now) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "UPDATE shares SET polled_unix = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, now.UnixSeconds());
  if (s.Step() != SQLITE_DONE) return DbError(db_, "record poll");
  return Ok();
}

int SqliteShareStore::WithdrawUnpolled(Time polledBefore) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "UPDATE shares SET withdrawn = 1 WHERE withdrawn = 0 AND polled_unix < ?1");
  s.Bind(1, polledBefore.UnixSeconds());
  return s.Step() == SQLITE_DONE ? sqlite3_changes(db_) : 0;
}

// Each comparison yields 0 or 1, so its total is the number of matching rows. TOTAL gives 0 when
// there are no rows, where SUM would give NULL.
Result<ShareStore::LiveCounts> SqliteShareStore::CountLive(const std::string& hostDigest, const std::string& address,
                                                           Time polledSince) {
  std::lock_guard lk(mu_);
  Stmt s(db_,
         "SELECT COUNT(*), TOTAL(host_id = ?1), TOTAL(address = ?2) FROM shares "
         "WHERE withdrawn = 0 AND polled_unix >= ?3");
  s.Bind(1, hostDigest).Bind(2, address).Bind(3, polledSince.UnixSeconds());
  if (s.Step() != SQLITE_ROW) return DbError(db_, "count shares");
  return LiveCounts{s.Int(0), s.Int(1), s.Int(2)};
}

}  // namespace ottersend::service
