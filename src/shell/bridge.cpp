#include "shell/bridge.h"

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrent>

namespace ottersend::shell {
namespace {

// nlohmann JSON to a QJsonValue (through its text form: exact and simple).
QJsonValue ToQt(const Json& j) {
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + DumpCompact(j) + "]"));
  return doc.array().at(0);
}

QJsonObject Value(const QJsonValue& v) { return QJsonObject{{"ok", true}, {"value", v}}; }
QJsonObject Failed(const Error& e) {
  return QJsonObject{{"ok", false}, {"error", QString::fromStdString(e.text())}};
}

template <typename Fn>
QFuture<QJsonObject> Run(Fn fn) {
  return QtConcurrent::run(std::move(fn));
}

// A call that answers nothing, or an error.
template <typename Fn>
QFuture<QJsonObject> RunStatus(Fn fn) {
  return Run([fn = std::move(fn)] {
    Status st = fn();
    return st ? Value(QJsonValue()) : Failed(st.error());
  });
}

}  // namespace

QFuture<QJsonObject> Bridge::GetAllTransfers() {
  return Run([this] { return Value(ToQt(app_.GetAllTransfers())); });
}
QFuture<QJsonObject> Bridge::OpenFileSelector() {
  return RunStatus([this] {
    app_.OpenFileSelector();
    return Ok();
  });
}
QFuture<QJsonObject> Bridge::GetNewTransfer() {
  return Run([this] { return Value(ToQt(app_.GetNewTransfer())); });
}
QFuture<QJsonObject> Bridge::DeleteTransfer(const QString& id) {
  return RunStatus([this, id = id.toStdString()] {
    app_.DeleteTransfer(id);
    return Ok();
  });
}
QFuture<QJsonObject> Bridge::ShareURL(const QString& url) {
  return RunStatus([this, url = url.toStdString()] { return app_.ShareURL(url); });
}
QFuture<QJsonObject> Bridge::CheckForUpdates() {
  return RunStatus([this] { return app_.CheckForUpdates(); });
}
QFuture<QJsonObject> Bridge::IsUpdateAvailable() {
  return Run([this] { return Value(app_.IsUpdateAvailable()); });
}
QFuture<QJsonObject> Bridge::GetUpdateURL() {
  return Run([this] { return Value(QString::fromStdString(app_.GetUpdateURL())); });
}
QFuture<QJsonObject> Bridge::OpenUpdateURL() {
  return RunStatus([this] {
    app_.OpenUpdateURL();
    return Ok();
  });
}
QFuture<QJsonObject> Bridge::GetVersionInfo() {
  return Run([this] { return Value(ToQt(app_.GetVersionInfo())); });
}
QFuture<QJsonObject> Bridge::IsProduction() {
  return Run([this] { return Value(app_.IsProduction()); });
}
QFuture<QJsonObject> Bridge::GetQRCode(const QString& text) {
  return Run([this, text = text.toStdString()] {
    auto url = app_.GetQRCode(text);
    return url ? Value(QString::fromStdString(*url)) : Failed(url.error());
  });
}

QFuture<QJsonObject> Bridge::LogInfo(const QString& text) {
  log_.Info(text.toStdString());
  return QtFuture::makeReadyFuture(Value(QJsonValue()));
}
QFuture<QJsonObject> Bridge::LogError(const QString& text) {
  log_.Error(text.toStdString());
  return QtFuture::makeReadyFuture(Value(QJsonValue()));
}

}  // namespace ottersend::shell
