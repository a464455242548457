#include "service/quiet_shares.h"

namespace ottersend::service {

bool QuietShares::Quiet(const std::string& transferID) {
  std::lock_guard lk(mu_);
  auto it = quiet_.find(transferID);
  if (it == quiet_.end()) return false;
  it->second = true;
  return true;
}

uint64_t QuietShares::Mark() {
  std::lock_guard lk(mu_);
  return news_;
}

// Any news at all since the mark keeps the share unknown: news of other
// shares costs one more question to the database, never a missed offer.
void QuietShares::Found(const std::string& transferID, uint64_t mark) {
  std::lock_guard lk(mu_);
  if (listening_ && news_ == mark) quiet_.insert_or_assign(transferID, true);
}

void QuietShares::Heard(const std::string& transferID) {
  std::lock_guard lk(mu_);
  ++news_;
  quiet_.erase(transferID);
}

void QuietShares::Listening(bool on) {
  std::lock_guard lk(mu_);
  ++news_;
  listening_ = on;
  quiet_.clear();
}

void QuietShares::Sweep() {
  std::lock_guard lk(mu_);
  std::erase_if(quiet_, [](const auto& q) { return !q.second; });
  for (auto& [id, asked] : quiet_) asked = false;
}

}  // namespace ottersend::service
