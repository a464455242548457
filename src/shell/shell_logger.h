// The desktop shell's log calls, routed to the structured logger without
// attributes. Qt's own messages arrive through the message handler.
#pragma once

#include <QString>

#include "base/log.h"

namespace ottersend::shell {

class ShellLogger {
 public:
  explicit ShellLogger(Logger log) : log_(std::move(log)) {}

  void Print(const QString& m) { log_.Info(m.toStdString()); }
  void Trace(const QString& m) { log_.Debug("TRACE: " + m.toStdString()); }
  void Debug(const QString& m) { log_.Debug(m.toStdString()); }
  void Info(const QString& m) { log_.Info(m.toStdString()); }
  void Warning(const QString& m) { log_.Warn(m.toStdString()); }
  void Error(const QString& m) { log_.Error(m.toStdString()); }
  void Fatal(const QString& m) { log_.Error("FATAL: " + m.toStdString()); }

  // Makes this logger receive Qt's messages; it must outlive the application.
  void InstallQtHandler();

 private:
  const Logger log_;
};

}  // namespace ottersend::shell
