#include "base/task_group.h"

#include <vector>

namespace ottersend {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.emplace_back();
    Task* task = &tasks_.back();
    task->thread = std::thread([this, task, fn = std::move(fn)]() mutable {
      fn();
      // What the task holds goes before it counts as done: a Spawn that
      // reaps it joins at once, and the last reference to a connection must
      // not be dropped while the reaping thread (perhaps the WebRTC
      // signaling thread, which closing a connection waits for) is joining.
      fn = nullptr;
      std::lock_guard lk(mu_);
      task->done = true;
    });
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace ottersend
