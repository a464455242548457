// Registered shares of the signaling service, kept in a database so that a
// restart of the service loses no registration.
#pragma once

#include <memory>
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
  std::string Address;  // the client address (rate limits' key) it was last registered from
  Time Polled;          // when its host was last recorded polling it, or registered it (whole seconds)
};

// Registered shares: SQLite on one machine (the default), or PostgreSQL,
// which several instances of the service share. All methods may be called
// from several threads at once.
class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // A live share (registered, not withdrawn and not expired at `now`); an
  // error when the database cannot tell.
  virtual Result<std::optional<Share>> Get(const std::string& id, Time now) = 0;
  // The host that holds an ID until the share's expiry, also after it was
  // withdrawn: nobody else may register it meanwhile.
  virtual Result<std::optional<std::string>> Owner(const std::string& id, Time now) = 0;
  // Registers or renews a share, polled at `now` (its Polled is not read);
  // refused (false) when the ID is held by another host. Decided in one
  // statement, so two first registrations of one ID cannot both win.
  virtual Result<bool> Put(const Share& share, Time now) = 0;
  // Withdraws a share; its ID stays its host's until it would have expired.
  virtual Status Remove(const std::string& id) = 0;
  // Deletes shares whose expiry is before `now`; returns how many (none
  // when the database fails: the next sweep tries again).
  virtual int RemoveExpired(Time now) = 0;
  // Records that the share's host polls it.
  virtual Status Polled(const std::string& id, Time now) = 0;
  // Withdraws the shares last polled (or registered) before `polledBefore`:
  // their hosts have given them up; returns how many (none when the
  // database fails: the next sweep tries again).
  virtual int WithdrawUnpolled(Time polledBefore) = 0;
  // Shares that count toward the limits: registered, not withdrawn, and
  // polled (or registered) since `polledSince`.
  struct LiveCounts {
    int64_t All = 0;
    int64_t OfHost = 0;     // of one host (its digest)
    int64_t OfAddress = 0;  // registered from one client address
  };
  virtual Result<LiveCounts> CountLive(const std::string& hostDigest, const std::string& address,
                                       Time polledSince) = 0;
};

}  // namespace ottersend::service
