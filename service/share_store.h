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
  std::string HostID;
  types::MetaData Meta;
};

class ShareStore {
 public:
  static Result<std::unique_ptr<ShareStore>> Open(const std::string& path);
  ~ShareStore();

  // A live share (registered and not expired at `now`).
  std::optional<Share> Get(const std::string& id, Time now);
  Status Put(const Share& share);
  Status Remove(const std::string& id);
  // Deletes shares whose expiry is before `now`; returns how many.
  int RemoveExpired(Time now);
  int64_t Count();
  // Shares registered by one host (its digest).
  int64_t CountOfHost(const std::string& hostDigest);

 private:
  explicit ShareStore(sqlite3* db) : db_(db) {}
  std::mutex mu_;  // guards db_: one statement at a time
  sqlite3* db_;
};

}  // namespace ottersend::service
