#include "shell/quit_on_signals.h"

#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

namespace ottersend::shell {
namespace {

int writeEnd = -1;  // the handler's end of the pipe; set once, before the handlers

void OnSignal(int) {
  const int saved = errno;  // the interrupted code may be about to read it
  const char byte = 1;
  // Async-signal-safe; a full pipe means a quit is already on its way.
  (void)!::write(writeEnd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  writeEnd = fds_[1];
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buf[16];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
    // exit, not quit: quit would close the window, which asks the user
    // whether to keep sharing.
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void QuitOnSignals::Disarm() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

QuitOnSignals::~QuitOnSignals() {
  Disarm();
  notifier_.reset();
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

}  // namespace ottersend::shell
