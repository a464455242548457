// ottersend: the desktop app. One window showing the packed page; the App
// behind it does the work.
#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QTimer>
#include <iostream>

#include "app/app.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/peer_connection_factory.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/qt_shell.h"
#include "shell/quit_on_signals.h"
#include "shell/single_instance.h"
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
  // The desktop matches the window to its entry, and shows the app's icon.
  QGuiApplication::setDesktopFileName("ottersend");
  QApplication::setWindowIcon(QIcon::fromTheme("ottersend", QIcon(":/ottersend.svg")));
  // The page follows the desktop's light or dark theme: the web engine
  // reports a dark one to the page when told so before it starts.
  if (QApplication::palette().color(QPalette::Window).lightness() < 128) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + (flags.isEmpty() ? "" : " ") + "--force-dark-mode");
  }

  // One app per settings folder: a running one takes this start's files.
  shell::SingleInstance instance(QString::fromStdString(app::LocateSettings(config).Dir));
  QStringList files;
  for (const auto& f : config.commandLine.Files) files.append(QString::fromStdString(f));
  switch (instance.Claim(files)) {
    case shell::SingleInstance::Outcome::First: break;
    case shell::SingleInstance::Outcome::HandedOver:
      std::cout << "Ottersend is already running; it took the files given here." << std::endl;
      return 0;
    case shell::SingleInstance::Outcome::Unreachable:
      std::cerr << "Ottersend is already running for these settings but does not answer; try again later."
                << std::endl;
      return 1;
  }

  net::CurlHttpClient http;
  auto factory = rtc::NewPeerConnectionFactory(rtc::LoopbackRequested());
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
  // Files of the command line, and of later starts, are shared one after
  // another on the bridge's threads (a share may ask the service first).
  auto share = [&](const QStringList& paths) {
    std::vector<std::string> list;
    for (const QString& p : paths) list.push_back(p.toStdString());
    if (!list.empty())
      bridge.StartLong([&application, list] {
        for (const auto& p : list) application.handleNewTransfer(p);
      });
  };
  QTimer::singleShot(0, [&] {
    application.startup(appScope);
    share(files);
    // Later starts hand their files over once the App can take them; until
    // then they wait for this instance.
    if (!instance.Listen([&](const QStringList& paths) {
          window.showNormal();
          window.raise();
          window.activateWindow();
          share(paths);
        }))
      log.Warn("a second start cannot reach this app: single-instance socket unavailable");
  });

  int rc = qt.exec();
  quitOnSignals.Disarm();
  instance.Close();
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
