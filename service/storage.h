// Where the service keeps its state: registrations in a SQLite file and the
// relay in memory (one instance, the default), or both in PostgreSQL, so that
// any number of instances behind a load balancer serve the same shares.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "service/relay.h"
#include "service/share_store.h"

namespace ottersend::service {

struct Storage {
  std::unique_ptr<ShareStore> Shares;
  std::unique_ptr<Relay> Waiting;  // offers, answers and senders' presence
};

// Whether `where` names a PostgreSQL database (postgres:// or postgresql://)
// rather than a SQLite file.
bool IsPostgresURI(const std::string& where);

// Database failures of a running service are logged to `log`. `threads`:
// how many threads may run statements at once; `times`: how long the relay
// keeps what waits.
Result<Storage> OpenStorage(const std::string& where, Logger log, int threads, Relay::Times times = {});

}  // namespace ottersend::service
