#include "shell/qt_shell.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <optional>

#include "app/platform.h"

namespace ottersend::shell {

constexpr const char* kClosed = "the window is closed";

QtShell::QtShell() : state_(std::make_shared<State>()) {}

void QtShell::Attach(Bridge* bridge, MainWindow* window) {
  std::lock_guard lk(state_->mu);
  state_->bridge = bridge;
  state_->window = window;
}

void QtShell::Close() {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->bridge = nullptr;
    state_->window = nullptr;
  }
  state_->changed.notify_all();
}

template <typename T, typename Fn>
Result<T> QtShell::OnGuiThread(Fn fn) {
  MainWindow* window = nullptr;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return Error(kClosed);
    window = state_->window;
  }
  if (QThread::currentThread() == qApp->thread()) return fn(window);

  // A hop that has started runs to its end: Close() runs on the GUI thread
  // too, so it cannot come while fn runs (but from a loop nested in fn, which
  // then still finishes). A hop not started when the shell closes never runs,
  // and its caller, released, returns.
  struct Hop {
    bool started = false;
    std::optional<Result<T>> result;
  };
  auto hop = std::make_shared<Hop>();
  auto state = state_;
  QMetaObject::invokeMethod(
      qApp,
      [state, hop, &fn] {
        MainWindow* window = nullptr;
        {
          std::lock_guard lk(state->mu);
          if (state->closed) return;
          hop->started = true;
          window = state->window;
        }
        Result<T> r = fn(window);
        {
          std::lock_guard lk(state->mu);
          hop->result.emplace(std::move(r));
        }
        state->changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lk(state_->mu);
  state_->changed.wait(lk, [&] { return hop->result || (state_->closed && !hop->started); });
  if (!hop->result) return Error(kClosed);
  return std::move(*hop->result);
}

void QtShell::EmitEvent(const std::string& name, const std::optional<Json>& data) {
  QJsonArray args;
  if (data) {
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + DumpCompact(*data) + "]"));
    args = doc.array();
  }
  // Posting does not wait; under the lock the bridge cannot go meanwhile.
  std::lock_guard lk(state_->mu);
  Bridge* bridge = state_->bridge;
  if (!bridge) return;
  QMetaObject::invokeMethod(bridge, [bridge, n = QString::fromStdString(name), args] { Q_EMIT bridge->event(n, args); },
                            Qt::QueuedConnection);
}

void QtShell::Notify(const std::string& title, const std::string& body) {
  QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify");
  m << QString("Ottersend") << 0u << QString("ottersend") << QString::fromStdString(title)
    << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
  // Sending does not wait for the reply; the bus connection is thread-safe.
  QDBusConnection::sessionBus().send(m);
}

Status QtShell::InfoDialog(const std::string& title, const std::string& message) {
  auto shown = OnGuiThread<bool>([&](MainWindow* window) -> Result<bool> {
    QMessageBox::information(window, QString::fromStdString(title), QString::fromStdString(message));
    return true;
  });
  if (!shown) return shown.error();
  return Ok();
}

Result<std::string> QtShell::QuestionDialog(const std::string& title, const std::string& message,
                                            const std::vector<std::string>& buttons,
                                            const std::string& defaultButton) {
  return OnGuiThread<std::string>([&](MainWindow* window) -> Result<std::string> {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::NoButton, window);
    std::vector<std::pair<QAbstractButton*, std::string>> added;
    for (const auto& b : buttons) {
      auto* button = box.addButton(QString::fromStdString(b), QMessageBox::AcceptRole);
      // Escape and the window's own close button answer with the default:
      // a question put away is a question left as it was.
      if (b == defaultButton) {
        box.setDefaultButton(button);
        box.setEscapeButton(button);
      }
      added.emplace_back(button, b);
    }
    box.exec();
    for (const auto& [button, text] : added)
      if (box.clickedButton() == button) return text;
    return std::string();
  });
}

Result<std::string> QtShell::OpenFileDialog(const app::OpenFileOptions& options) {
  return OnGuiThread<std::string>([&](MainWindow* window) -> Result<std::string> {
    QFileDialog::Options flags;
    if (!options.ResolvesAliases) flags |= QFileDialog::DontResolveSymlinks;
    QString path = QFileDialog::getOpenFileName(window, QString::fromStdString(options.Title), QString(), QString(),
                                                nullptr, flags);
    return path.toStdString();
  });
}

Status QtShell::OpenURL(const std::string& url) {
  auto opened = OnGuiThread<bool>(
      [&](MainWindow*) -> Result<bool> { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
  if (!opened) return opened.error();
  if (!*opened) return Error("failed to open " + url);
  return Ok();
}

std::string QtShell::Platform() { return app::PlatformName(); }

// The system locale's language, which the web view gives the page too.
std::string QtShell::Language() { return QLocale::system().bcp47Name().toStdString(); }

void QtShell::SetFileDropHandler(app::FileDropHandler handler) {
  std::lock_guard lk(state_->mu);
  if (state_->window) state_->window->SetDropHandler(std::move(handler));
}

}  // namespace ottersend::shell
