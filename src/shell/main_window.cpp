#include "shell/main_window.h"

#include <QChildEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <QMimeData>
#include <QWebChannel>
#include <QWebEngineSettings>

namespace ottersend::shell {

namespace {

std::vector<std::string> LocalFiles(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& u : mime->urls())
    if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
  return paths;
}

}  // namespace

bool PackedPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // A mail link the user follows goes to the desktop's mail program, with
  // the address alone (no subject, body or attachment from the link).
  if (url.scheme() == "mailto" && type == NavigationTypeLinkClicked && isMainFrame) {
    QDesktopServices::openUrl(url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment));
    return false;
  }
  if (url.scheme() == "qrc") return true;
  log_.Info("navigation refused",
            {{"url", url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toStdString()}});
  return false;
}

void PackedPage::javaScriptAlert(const QUrl&, const QString& message) {
  QMessageBox::warning(QWebEngineView::forPage(this), "Ottersend", message);
}

MainWindow::MainWindow(Bridge& bridge, std::function<bool()> beforeClose)
    : bridge_(bridge), beforeClose_(std::move(beforeClose)), view_(new QWebEngineView(this)) {
  setWindowTitle("");
  resize(1024, 768);
  auto* page = new PackedPage(bridge.Log(), view_);
  page->setBackgroundColor(QColor(27, 38, 54, 255));
  page->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  // The page copies links to the clipboard (click-to-copy); pasting from
  // script stays off.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  auto* channel = new QWebChannel(page);
  channel->registerObject("app", &bridge_);
  page->setWebChannel(channel);
  view_->setPage(page);
  view_->setAcceptDrops(true);
  // The engine's own menu (Back, Reload, View page source...) belongs to a
  // browser; the app's page offers only editing.
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    auto* menu = new QMenu(view_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (auto action : {QWebEnginePage::Copy, QWebEnginePage::Paste, QWebEnginePage::SelectAll})
      menu->addAction(view_->pageAction(action));
    menu->popup(view_->mapToGlobal(at));
  });
  setCentralWidget(view_);
  WatchDrops(view_);
  // Ctrl+O picks a file to share, as the Add view's button does.
  auto* open = new QShortcut(QKeySequence::Open, this);
  connect(open, &QShortcut::activated, this, [this] { (void)bridge_.OpenFileSelector(); });
  // Ctrl+V with files on the clipboard (copied in a file manager) shares
  // them as a drop in the middle of the window would; anything else is
  // pasted into the page as usual.
  auto* paste = new QShortcut(QKeySequence::Paste, this);
  connect(paste, &QShortcut::activated, this, [this] {
    std::vector<std::string> files = LocalFiles(QGuiApplication::clipboard()->mimeData());
    if (files.empty() || !drop_) {
      view_->triggerPageAction(QWebEnginePage::Paste);
      return;
    }
    ShareFiles(QPointF(view_->width() / 2.0, view_->height() / 2.0), std::move(files));
  });
  view_->setUrl(QUrl("qrc:/frontend/index.html"));
}

void MainWindow::ApplyBackground() {
  // A selector for this window alone: a bare rule would reach every child
  // widget, native dialogs included.
  setObjectName("ottersendMainWindow");
  setStyleSheet("QMainWindow#ottersendMainWindow { background-color: rgba(27, 38, 54, 1); }");
}

void MainWindow::SetDropHandler(app::FileDropHandler handler) {
  QMetaObject::invokeMethod(this, [this, handler = std::move(handler)] { drop_ = handler; });
}

void MainWindow::ShareFiles(QPointF at, std::vector<std::string> paths) {
  if (!drop_) return;
  const double zoom = view_->zoomFactor();
  const int x = static_cast<int>(at.x() / zoom), y = static_cast<int>(at.y() / zoom);
  // The add flow hashes the file: off the GUI thread, with the bridge's
  // long calls.
  bridge_.StartLong([fn = drop_, x, y, paths = std::move(paths)] { fn(x, y, paths); });
}

void MainWindow::WatchDrops(QObject* object) {
  object->installEventFilter(this);
  for (QObject* child : object->children()) WatchDrops(child);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      // The web view makes its render widget late: watch it too.
      if (auto* added = static_cast<QChildEvent*>(event)->child()) WatchDrops(added);
      break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* e = static_cast<QDropEvent*>(event);
      if (LocalFiles(e->mimeData()).empty()) return false;  // not ours: left alone
      e->setDropAction(Qt::CopyAction);
      e->accept();
      const double zoom = view_->zoomFactor();
      QPointF p = e->position();
      Q_EMIT bridge_.event("drop-hover", QJsonArray{p.x() / zoom, p.y() / zoom});
      return true;
    }
    case QEvent::DragLeave:
      Q_EMIT bridge_.event("drop-leave", QJsonArray{});
      return false;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      auto paths = LocalFiles(e->mimeData());
      if (paths.empty()) return false;
      e->setDropAction(Qt::CopyAction);
      e->accept();
      Q_EMIT bridge_.event("drop-leave", QJsonArray{});
      ShareFiles(e->position(), std::move(paths));
      return true;
    }
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (beforeClose_ && beforeClose_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace ottersend::shell
