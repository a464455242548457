#include "service/rate_limit.h"

#include <algorithm>

namespace ottersend::service {

double RateLimit::Refilled(const Bucket& b, Clock::time_point now) const {
  double seconds = std::chrono::duration<double>(now - b.At).count();
  return std::min(burst_, b.Tokens + std::max(0.0, seconds) * perSecond_);
}

bool RateLimit::Take(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (buckets_.size() >= kMaxAddresses && !buckets_.contains(address)) {
    // A flood from very many addresses: the quiet ones go first; if that is
    // not enough, every address starts afresh (each would have had a full
    // bucket anyway) rather than the table growing without bound.
    sweepLocked(now);
    if (buckets_.size() >= kMaxAddresses) buckets_.clear();
  }
  auto it = buckets_.try_emplace(address, Bucket{burst_, now}).first;
  Bucket& b = it->second;
  b.Tokens = Refilled(b, now);
  b.At = now;
  if (b.Tokens < 1) return false;
  b.Tokens -= 1;
  return true;
}

void RateLimit::Sweep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  sweepLocked(now);
}

void RateLimit::sweepLocked(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return Refilled(entry.second, now) >= burst_; });
}

}  // namespace ottersend::service
