// SIGINT and SIGTERM for programs that serve until asked to stop. Made first
// in main, before any thread starts, so that every thread inherits the block
// and only Wait() takes the signals.
#pragma once

#include <signal.h>
#include <time.h>

#include "base/cancel.h"

namespace ottersend {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Blocks until SIGINT or SIGTERM arrives.
  void Wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
  }
  // Blocks until SIGINT or SIGTERM arrives (true) or `scope` ends (false).
  // The scope is looked at every 50 ms: a signal wait cannot also wait on
  // a condition variable.
  bool Wait(Scope& scope) const {
    const timespec slice{0, 50'000'000};
    while (!scope.Done())
      if (sigtimedwait(&set_, nullptr, &slice) > 0) return true;
    return false;
  }

 private:
  sigset_t set_;
};

}  // namespace ottersend
