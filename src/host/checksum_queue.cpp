#include "host/checksum_queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include "host/transfer.h"

namespace ottersend::host {
namespace {

// Hashing gives way to everything else on the machine. The thread is the
// task's own (one thread a task), so the priority ends with it.
void LowerThisThreadsPriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

}  // namespace

void ChecksumQueue::Add(const std::shared_ptr<Transfer>& t, const ScopePtr& serving) {
  {
    std::lock_guard lk(mu_);
    queue_.emplace_back(t, serving);
    if (running_ >= kMaxPreparingAtOnce) return;
    ++running_;
  }
  tasks_.Spawn([this] { run(); });
}

void ChecksumQueue::run() {
  LowerThisThreadsPriority();
  for (;;) {
    std::shared_ptr<Transfer> t;
    ScopePtr serving;
    {
      std::lock_guard lk(mu_);
      // Shares deleted, disabled or shut down while they waited are skipped.
      while (!t && !queue_.empty()) {
        auto [weak, scope] = std::move(queue_.front());
        queue_.pop_front();
        if (scope->Done()) continue;
        t = weak.lock();
        serving = std::move(scope);
      }
      if (!t) {
        --running_;
        return;
      }
    }
    t->Prepare(serving);
  }
}

}  // namespace ottersend::host
