// Registrations and the relay in PostgreSQL, shared by every instance of the
// service that names the same database: an offer posted to one instance
// reaches a host polling another, and the answer comes back the same way.
// The relay's times (an offer's wait, a sender's last poll) are the
// database's own clock, so the instances' clocks do not matter there; a
// share's expiry is compared with the clock of the instance that asks. Every
// statement decides on its own, so instances need no other coordination
// (expiry sweeps by several of them delete what is due once).
#pragma once

#include <string>

#include "base/log.h"
#include "base/result.h"
#include "service/storage.h"

namespace ottersend::service {

// Connects (`connections`: one for each thread that runs statements) and
// makes the tables if they are missing. Failed statements are logged to
// `log`.
Result<Storage> OpenPostgresStorage(const std::string& uri, Logger log, int connections, Relay::Times times);

}  // namespace ottersend::service
