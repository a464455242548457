// SIGINT and SIGTERM for programs that serve until asked to stop. Made first
// in main, before any thread starts, so that every thread inherits the block
// and only Wait() takes the signals.
#pragma once

#include <signal.h>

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

 private:
  sigset_t set_;
};

}  // namespace ottersend
