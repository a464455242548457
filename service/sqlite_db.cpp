#include "service/sqlite_db.h"

#include "service/host_key.h"
#include "types/signaling_message.h"

namespace ottersend::service {
namespace {

Error DbError(sqlite3* db, const char* what) { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

}  // namespace

Result<std::shared_ptr<SqliteDb>> SqliteDb::Open(const std::string& path) {
  sqlite3* db = nullptr;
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
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = DbError(db, "create schema");
    sqlite3_close(db);
    return e;
  }
  // Databases of earlier versions lack the withdrawn flag (their withdrawn
  // shares were deleted), the registering address and the time of the last
  // poll (their shares count as polled now), and hold host IDs themselves.
  sqlite3_exec(db, "ALTER TABLE shares ADD COLUMN withdrawn INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE shares ADD COLUMN address TEXT NOT NULL DEFAULT ''", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "ALTER TABLE shares ADD COLUMN polled_unix INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                   nullptr) == SQLITE_OK)
    sqlite3_exec(db, "UPDATE shares SET polled_unix = CAST(strftime('%s', 'now') AS INTEGER)", nullptr, nullptr,
                 nullptr);
  auto opened = std::shared_ptr<SqliteDb>(new SqliteDb(db));
  if (auto st = opened->hashPlainHostIDs(); !st) return st.error();
  return opened;
}

Status SqliteDb::hashPlainHostIDs() {
  auto plain = Exec("SELECT id, host_id, metadata FROM shares WHERE host_id NOT LIKE 'b2:%'");
  if (!plain) return wrap("hash host IDs", plain.error());
  for (size_t i = 0; i < plain->size(); ++i) {
    auto meta = types::DecodeMetaData(plain->Text(i, 2));
    types::MetaData m = meta ? *meta : types::MetaData{};
    m.HostID.clear();
    auto u = Exec("UPDATE shares SET host_id = $2, metadata = $3 WHERE id = $1",
                  {plain->Text(i, 0), HostDigest(plain->Text(i, 1)), types::Encode(m)});
    if (!u) return wrap("hash host IDs", u.error());
  }
  return Ok();
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

Result<SqlDb::Rows> SqliteDb::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::lock_guard lk(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return Error(sqlite3_errmsg(db_));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, sqlite3_finalize);
  // "$1" and on are named parameters to SQLite: each is bound by its name.
  for (size_t i = 0; i < params.size(); ++i) {
    const int at = sqlite3_bind_parameter_index(s.get(), ("$" + std::to_string(i + 1)).c_str());
    if (at == 0) continue;
    if (const auto* text = std::get_if<std::string>(&params[i]))
      sqlite3_bind_text(s.get(), at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(s.get(), at, std::get<int64_t>(params[i]));
  }
  Rows rows;
  const int columns = sqlite3_column_count(s.get());
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto& row = rows.Values.emplace_back();
    for (int c = 0; c < columns; ++c) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), c));
      if (p)
        row.emplace_back(std::string(p, static_cast<size_t>(sqlite3_column_bytes(s.get(), c))));
      else
        row.emplace_back(std::nullopt);
    }
  }
  if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db_));
  rows.Changed = sqlite3_stmt_readonly(s.get()) ? 0 : sqlite3_changes(db_);
  return rows;
}

}  // namespace ottersend::service
