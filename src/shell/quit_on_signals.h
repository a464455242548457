// SIGTERM (the session ending at logout) and SIGINT end the desktop app the
// way closing it from its own menu would, without the question: the event
// loop quits and main's orderly shutdown saves and says "Shutdown complete".
// The handler only writes a byte to a pipe; a socket notifier on the GUI
// thread reads it and quits.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace ottersend::shell {

class QuitOnSignals : public QObject {
  Q_OBJECT
 public:
  // One per process, made on the GUI thread after the QApplication.
  QuitOnSignals();
  ~QuitOnSignals() override;
  // Back to the default action, once the event loop has ended: a second
  // signal during shutdown ends the process as it would have before.
  void Disarm();

 private:
  int fds_[2] = {-1, -1};  // [0] read by the notifier, [1] written by the handler
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ottersend::shell
