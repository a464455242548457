/*
 * Chooses the backend from the form of the address alone: a PostgreSQL URI hands shares and relay
 * to OpenPostgresStorage, and anything else is taken as the path of a SQLite file, with the relay
 * in memory.
 */
#include "service/storage.h"

#include "service/memory_relay.h"
#include "service/postgres_storage.h"
#include "service/sql_share_store.h"
#include "service/sqlite_db.h"

namespace ottersend::service {

bool IsPostgresURI(const std::string& where) {
  return where.starts_with("postgres://") || where.starts_with("postgresql://");
}

Result<Storage> OpenStorage(const std::string& where, Logger log, int threads, Relay::Times times) {
  if (IsPostgresURI(where)) return OpenPostgresStorage(where, std::move(log), threads, times);
  auto db = SqliteDb::Open(where);
  if (!db) return db.error();
  return Storage{std::make_unique<SqlShareStore>(*db), std::make_unique<MemoryRelay>(times)};
}

}  // namespace ottersend::service
