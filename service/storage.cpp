#include "service/storage.h"

#include "service/memory_relay.h"
#include "service/postgres_storage.h"
#include "service/sqlite_share_store.h"

namespace ottersend::service {

bool IsPostgresURI(const std::string& where) {
  return where.starts_with("postgres://") || where.starts_with("postgresql://");
}

Result<Storage> OpenStorage(const std::string& where, Logger log, int threads, Relay::Times times) {
  if (IsPostgresURI(where)) return OpenPostgresStorage(where, std::move(log), threads, times);
  auto shares = SqliteShareStore::Open(where);
  if (!shares) return shares.error();
  return Storage{std::move(*shares), std::make_unique<MemoryRelay>(times)};
}

}  // namespace ottersend::service
