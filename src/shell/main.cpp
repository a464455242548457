// ottersend: the desktop app. One window showing the packed page; the App
// behind it does the work.
#include <QApplication>
#include <QTimer>
#include <iostream>

#include "app/app.h"
#include "base/log.h"
#include "host/http_client.h"
#include "host/peer_connection_factory.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/qt_shell.h"
#include "shell/quit_on_signals.h"
#include "shell/shell_logger.h"

using namespace ottersend;

int main(int argc, char** argv) {
  Logger log;
  shell::ShellLogger shellLogger(log);

  std::vector<std::string> args(argv + 1, argv + argc);
  app::AppConfig config = app::AppConfig::Defaults();
  config.commandLine = app::ParseCommandLine(args);
  if (config.commandLine.Help || config.commandLine.Invalid) {
    if (config.commandLine.Invalid) std::cerr << config.commandLine.Problem << "\n";
    std::cerr << app::Usage(argv[0]);
    return config.commandLine.Help ? 0 : 2;
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt's own options are not ours: hand it only the program name.
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  shellLogger.InstallQtHandler();

  host::CurlHttpClient http;
  auto factory = host::NewPeerConnectionFactory(host::LoopbackRequested());
  shell::QtShell desktop;
  app::App application(desktop, log, config, http, factory.get());
  ScopePtr appScope = Scope::Root();

  shell::Bridge bridge(application, log);
  shell::MainWindow window(bridge, [&] { return application.beforeClose(appScope); });
  desktop.Attach(&bridge, &window);
  window.ApplyBackground();
  window.show();
  // The web engine sets up its own signal handling as it starts, which the
  // window does: ours go in after it.
  shell::QuitOnSignals quitOnSignals;
  QTimer::singleShot(0, [&] { application.startup(appScope); });

  int rc = qt.exec();
  // The event loop has ended: a call that waits for this thread (a dialog of
  // the add flow) would wait for ever, so the shell fails such calls from
  // now on. Then the App ends its scope (requests in flight abort), waits for
  // the page calls and drops and joins its tasks: after that nothing calls
  // into the bridge or the window, which go before the App.
  desktop.Close();
  application.shutdown(appScope);
  bridge.WaitForCalls();
  appScope->Cancel();
  if (rc != 0) std::cerr << "Error: the window ended with status " << rc << std::endl;
  return 0;
}
