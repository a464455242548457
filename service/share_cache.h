// Shares as their hosts' polls and answers look them up, kept a short while
// in memory: a host polls each of its shares every 2 seconds, and what a
// poll needs of its share (its host, whether it is live) stays the same
// between the host's own registrations and withdrawals, which pass here.
// Another instance's withdrawal is seen once the entry is old; a share
// that looks expired is asked of the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "service/share_store.h"

namespace ottersend::service {

class ShareCache {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an entry is used before the store is asked again.
  static constexpr auto kKeep = std::chrono::minutes(2);

  explicit ShareCache(ShareStore& store) : store_(store) {}

  // A live share, from memory while its entry is fresh.
  Result<std::optional<Share>> Get(const std::string& id, Time now, Clock::time_point at);
  // The share was recorded as polled at `when`.
  void Polled(const std::string& id, Time when);
  // The share was registered, renewed or withdrawn here.
  void Forget(const std::string& id);
  // Drops entries older than kKeep, and every entry when the store changed
  // out of sight (the sweep removed or withdrew shares).
  void Sweep(Clock::time_point at, bool all);

 private:
  struct Entry {
    Share Found;
    Clock::time_point At;
  };
  ShareStore& store_;
  std::mutex mu_;  // guards entries_ and changes_: requests on every worker, and the sweeper
  std::unordered_map<std::string, Entry> entries_;
  uint64_t changes_ = 0;  // counts Forget and Sweep(all): a lookup begun before one keeps nothing
};

}  // namespace ottersend::service
