// Owns a set of threads: each Spawn starts one, Join waits for all of them.
// Threads that have finished are reaped on the next Spawn, so a long-lived
// group holds only the threads still running.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ottersend {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Spawn(std::function<void()> fn);
  // Waits for every thread, including ones spawned while waiting. Must not be
  // called from one of the group's own threads.
  void Join();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;           // guards tasks_ and each Task::done
  std::list<Task> tasks_;
};

}  // namespace ottersend
