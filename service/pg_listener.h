// The notifications of a few PostgreSQL channels, heard on a connection and
// a thread of its own. A broken connection is made again every second; what
// was sent while none was listening is not heard, so the owner is told
// when listening begins and when it ends.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace ottersend::service {

class PgListener {
 public:
  // `heard` runs for each notification, with its channel and payload;
  // `listening` when listening to all of them begins (true) and ends
  // (false). Both run on the listener's thread.
  using Heard = std::function<void(const std::string& channel, const std::string& payload)>;
  PgListener(Logger log, std::string uri, std::vector<std::string> channels, Heard heard,
             std::function<void(bool)> listening);
  // Stops listening and joins the thread.
  ~PgListener();
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

 private:
  void Run();
  // Hears notifications until the connection breaks (false) or the
  // listener stops (true).
  bool Listen(void* conn);
  // The channels' names, for the log.
  std::string Names() const;

  const Logger log_;
  const std::string uri_;
  const std::vector<std::string> channels_;
  const Heard heard_;
  const std::function<void(bool)> listening_;
  const int wake_;      // an eventfd: written once, to stop the thread
  std::thread thread_;  // runs Run from construction to destruction (when wake_ could be made)
};

}  // namespace ottersend::service
