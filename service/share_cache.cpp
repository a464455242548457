#include "service/share_cache.h"

namespace ottersend::service {

Result<std::optional<Share>> ShareCache::Get(const std::string& id, Time now, Clock::time_point at) {
  uint64_t changes;
  {
    std::lock_guard lk(mu_);
    changes = changes_;
    if (auto it = entries_.find(id); it != entries_.end()) {
      if (at - it->second.At < kKeep && !(it->second.Found.Meta.TimeOutUTC < now)) return {it->second.Found};
      entries_.erase(it);
    }
  }
  // Asked without the lock: a slow store holds up no other lookup. What a
  // change made here meanwhile may have made stale is not kept.
  auto found = store_.Get(id, now);
  if (!found || !*found) return found;
  std::lock_guard lk(mu_);
  if (changes == changes_) entries_.insert_or_assign(id, Entry{**found, at});
  return found;
}

void ShareCache::Polled(const std::string& id, Time when) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.Found.Polled = when;
}

void ShareCache::Forget(const std::string& id) {
  std::lock_guard lk(mu_);
  ++changes_;
  entries_.erase(id);
}

void ShareCache::Sweep(Clock::time_point at, bool all) {
  std::lock_guard lk(mu_);
  if (all) {
    ++changes_;
    return entries_.clear();
  }
  std::erase_if(entries_, [&](const auto& e) { return at - e.second.At >= kKeep; });
}

}  // namespace ottersend::service
