// Per-address rate limits of the signaling service: a token bucket for each
// kind of request and client address. Addresses that have been quiet long
// enough to have a full bucket again are forgotten, so the table holds only
// the busy ones.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ottersend::service {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `perSecond` tokens come back each second, up to `burst`.
  RateLimit(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}

  // Takes a token for `address`; false when it has none left.
  bool Take(const std::string& address, Clock::time_point now);
  // Forgets addresses whose buckets are full again.
  void Sweep(Clock::time_point now);

  // The most addresses tracked at once.
  static constexpr size_t kMaxAddresses = 100000;

 private:
  struct Bucket {
    double Tokens;
    Clock::time_point At;
  };
  void sweepLocked(Clock::time_point now);  // mu_ held
  // The bucket's tokens at `now`.
  double Refilled(const Bucket& b, Clock::time_point now) const;

  const double perSecond_, burst_;
  std::mutex mu_;  // guards buckets_
  std::map<std::string, Bucket> buckets_;
};

}  // namespace ottersend::service
