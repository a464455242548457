#include "shell/qt_shell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <optional>

#include "app/platform.h"

namespace ottersend::shell {
namespace {

// Runs fn on the GUI thread and waits for it.
template <typename Fn>
auto OnGuiThread(Fn fn) -> decltype(fn()) {
  if (QThread::currentThread() == qApp->thread()) return fn();
  std::optional<decltype(fn())> result;
  QMetaObject::invokeMethod(qApp, [&] { result.emplace(fn()); }, Qt::BlockingQueuedConnection);
  return std::move(*result);
}

}  // namespace

void QtShell::EmitEvent(const std::string& name, const std::optional<Json>& data) {
  QJsonArray args;
  if (data) {
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + DumpCompact(*data) + "]"));
    args = doc.array();
  }
  Bridge* bridge = bridge_;
  if (!bridge) return;
  QMetaObject::invokeMethod(bridge, [bridge, n = QString::fromStdString(name), args] { Q_EMIT bridge->event(n, args); },
                            Qt::QueuedConnection);
}

Status QtShell::InfoDialog(const std::string& title, const std::string& message) {
  OnGuiThread([&] {
    QMessageBox::information(window_, QString::fromStdString(title), QString::fromStdString(message));
    return 0;
  });
  return Ok();
}

Result<std::string> QtShell::QuestionDialog(const std::string& title, const std::string& message,
                                            const std::vector<std::string>& buttons,
                                            const std::string& defaultButton) {
  return OnGuiThread([&]() -> Result<std::string> {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::NoButton, window_);
    std::vector<std::pair<QAbstractButton*, std::string>> added;
    for (const auto& b : buttons) {
      auto* button = box.addButton(QString::fromStdString(b), QMessageBox::AcceptRole);
      if (b == defaultButton) box.setDefaultButton(button);
      added.emplace_back(button, b);
    }
    box.exec();
    for (const auto& [button, text] : added)
      if (box.clickedButton() == button) return text;
    return std::string();
  });
}

Result<std::string> QtShell::OpenFileDialog(const app::OpenFileOptions& options) {
  return OnGuiThread([&]() -> Result<std::string> {
    QFileDialog::Options flags;
    if (!options.ResolvesAliases) flags |= QFileDialog::DontResolveSymlinks;
    QString path = QFileDialog::getOpenFileName(window_, QString::fromStdString(options.Title), QString(), QString(),
                                                nullptr, flags);
    return path.toStdString();
  });
}

Status QtShell::OpenURL(const std::string& url) {
  bool ok = OnGuiThread([&] { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
  if (!ok) return Error("failed to open " + url);
  return Ok();
}

std::string QtShell::Platform() { return app::PlatformName(); }

void QtShell::SetFileDropHandler(app::FileDropHandler handler) {
  if (window_) window_->SetDropHandler(std::move(handler));
}

}  // namespace ottersend::shell
