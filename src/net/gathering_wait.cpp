#include "net/gathering_wait.h"

#include <algorithm>

namespace ottersend::rtc {

void GatheringWait::Gathered(Candidate kind) {
  if (kind == Candidate::Host) return;
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  if (!serverHeard_) serverHeard_ = now;
  if (kind == Candidate::Relay && !relayHeard_) relayHeard_ = now;
  cv_.notify_all();
}

void GatheringWait::Complete() {
  std::lock_guard lk(mu_);
  complete_ = true;
  cv_.notify_all();
}

std::optional<GatheringWait::Clock::time_point> GatheringWait::SettledAtLocked() const {
  if (!serverHeard_) return std::nullopt;
  if (!relayExpected_) return *serverHeard_ + settle_;
  if (!relayHeard_) return std::nullopt;
  return std::max(*serverHeard_, *relayHeard_) + settle_;
}

bool GatheringWait::Wait(const ScopePtr& limit) {
  // The scope is asked outside mu_: noticing a passed deadline ends the
  // scope, which runs the callback below, which takes mu_.
  bool ended = false;
  auto wake = limit->OnEnd([this, &ended] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  const auto deadline = limit->Deadline();
  for (;;) {
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (complete_) return true;
        auto settled = SettledAtLocked();
        auto now = Clock::now();
        if (settled && now >= *settled) return true;
        if (ended) return false;
        if (deadline && now >= *deadline) break;
        // Woken by a notice, the limit's end, or the earlier of the two times.
        auto until = deadline;
        if (settled && (!until || *settled < *until)) until = settled;
        if (until)
          cv_.wait_until(lk, *until);
        else
          cv_.wait(lk);
      }
    }
    // The limit's deadline passed: the scope ends when asked.
    if (limit->Done()) {
      std::lock_guard lk(mu_);
      return complete_;
    }
  }
}

}  // namespace ottersend::rtc
