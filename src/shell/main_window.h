// The one window: a web view showing the packed page, the bridge on its
// channel, native file drops and the close question.
#pragma once

#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/shell.h"
#include "shell/bridge.h"

namespace ottersend::shell {

// Shows only the packed page: navigation elsewhere and new windows are
// refused (links leave only through ShareURL or OpenUpdateURL, and a mail
// link the user clicks opens the mail program). A refused navigation is
// logged.
class PackedPage : public QWebEnginePage {
  Q_OBJECT
 public:
  PackedPage(Logger log, QObject* parent) : QWebEnginePage(parent), log_(std::move(log)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  // The page alerts only when something failed: a warning of the app's own
  // rather than the web view's box titled with the page's address.
  void javaScriptAlert(const QUrl& securityOrigin, const QString& message) override;

 private:
  const Logger log_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `beforeClose` answers whether to keep the window open.
  MainWindow(Bridge& bridge, std::function<bool()> beforeClose);

  void SetDropHandler(app::FileDropHandler handler);
  // The window's own dark background behind the page. Only the window gets
  // it: dialogs, tooltips and menus keep the desktop's palette.
  void ApplyBackground();
  QWebEngineView* view() { return view_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void WatchDrops(QObject* object);
  // Shares files dropped or pasted at a point of the view, in the page's
  // coordinates (the view's divided by its zoom).
  void ShareFiles(QPointF at, std::vector<std::string> paths);

  Bridge& bridge_;
  std::function<bool()> beforeClose_;
  QWebEngineView* view_;
  app::FileDropHandler drop_;  // set on the GUI thread, used there
};

}  // namespace ottersend::shell
