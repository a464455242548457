// Registered shares of the development signaling service, kept in SQLite so
// that a restart of the service loses no registration.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "types/signaling_message.h"

namespace ottersend::service {

struct Share {
  std::string ID;
  std::string HostID;  // the digest of the registering host's ID (host_key.h)
  types::MetaData Meta;
};

class ShareStore {
 public:
  static Result<std::unique_ptr<ShareStore>> Open(const std::string& path);
  ~ShareStore();

  // A live share (registered, not withdrawn and not expired at `now`).
  std::optional<Share> Get(const std::string& id, Time now);
  // The host that holds an ID until the share's expiry, also after it was
  // withdrawn: nobody else may register it meanwhile.
  std::optional<std::string> Owner(const std::string& id, Time now);
  // Registers or renews a share; refused (false) when the ID is held by
  // another host. Decided in one statement, so two first registrations of
  // one ID cannot both win.
  Result<bool> Put(const Share& share, Time now);
  // Withdraws a share; its ID stays its host's until it would have expired.
  Status Remove(const std::string& id);
  // Deletes shares whose expiry is before `now`; returns how many.
  int RemoveExpired(Time now);
  // Live shares.
  int64_t Count();
  // Live shares of one host (its digest).
  int64_t CountOfHost(const std::string& hostDigest);

 private:
  explicit ShareStore(sqlite3* db) : db_(db) {}
  // Rows of earlier versions: their host IDs become digests.
  Status hashPlainHostIDs();
  std::mutex mu_;  // guards db_: one statement at a time
  sqlite3* db_;
};

}  // namespace ottersend::service
