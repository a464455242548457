/*
 * Qt's message callback is a plain function, so a file-level pointer carries its messages to one
 * ShellLogger.
 */
#include "shell/shell_logger.h"

#include <QtGlobal>

namespace ottersend::shell {
namespace {

ShellLogger* installed = nullptr;  // set once before the application starts

void Handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (!installed) return;
  switch (type) {
    case QtDebugMsg: installed->Debug(message); break;
    case QtInfoMsg: installed->Info(message); break;
    case QtWarningMsg: installed->Warning(message); break;
    case QtCriticalMsg: installed->Error(message); break;
    case QtFatalMsg: installed->Fatal(message); break;
  }
}

}  // namespace

void ShellLogger::InstallQtHandler() {
  // Set before the handler is registered, so that no message finds the pointer null and is
  // dropped.
  installed = this;
  qInstallMessageHandler(Handler);
}

}  // namespace ottersend::shell
