// The checksums of shares being prepared: computed at most
// kMaxPreparingAtOnce at a time, each on a task of its own at the lowest CPU
// priority; further shares wait their turn, in order. Owned by the registry;
// safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/cancel.h"
#include "base/task_group.h"

namespace ottersend::host {

class Transfer;

// Two, so that a small file does not wait for a large one.
inline constexpr size_t kMaxPreparingAtOnce = 2;

class ChecksumQueue {
 public:
  // The tasks run on `tasks`, which outlives the queue's work.
  explicit ChecksumQueue(TaskGroup& tasks) : tasks_(tasks) {}

  // Queues the checksum of `t` under its arming `serving`: computed once
  // fewer than kMaxPreparingAtOnce run, skipped when `serving` has ended by
  // then or the share is gone.
  void Add(const std::shared_ptr<Transfer>& t, const ScopePtr& serving);

 private:
  // Takes queued shares one after another until none is left.
  void run();

  TaskGroup& tasks_;
  // Guards the queue and the number of running tasks. Held only to take or
  // add an entry, never across the hashing.
  std::mutex mu_;
  std::deque<std::pair<std::weak_ptr<Transfer>, ScopePtr>> queue_;
  size_t running_ = 0;
};

}  // namespace ottersend::host
