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

}  // namespace

QFuture<QJsonObject> Bridge::GetAllTransfers() {
  return Run([this] { return Value(ToQt(app_.GetAllTransfers())); });
}
QFuture<QJsonObject> Bridge::OpenFileSelector() {
  return Run([this] {
    app_.OpenFileSelector();
    return Value(QJsonValue());
  });
}
QFuture<QJsonObject> Bridge::GetNewTransfer() {
  return Run([this] { return Value(ToQt(app_.GetNewTransfer())); });
}
QFuture<QJsonObject> Bridge::DeleteTransfer(const QString& id) {
  return Run([this, id = id.toStdString()] {
    app_.DeleteTransfer(id);
    return Value(QJsonValue());
  });
}
QFuture<QJsonObject> Bridge::ShareURL(const QString& url) {
  return Run([this, url = url.toStdString()] {
    auto st = app_.ShareURL(url);
    return st ? Value(QJsonValue()) : Failed(st.error());
  });
}
QFuture<QJsonObject> Bridge::CheckForUpdates() {
  return Run([this] {
    auto st = app_.CheckForUpdates();
    return st ? Value(QJsonValue()) : Failed(st.error());
  });
}
QFuture<QJsonObject> Bridge::IsUpdateAvailable() {
  return Run([this] { return Value(app_.IsUpdateAvailable()); });
}
QFuture<QJsonObject> Bridge::GetUpdateURL() {
  return Run([this] { return Value(QString::fromStdString(app_.GetUpdateURL())); });
}
QFuture<QJsonObject> Bridge::OpenUpdateURL() {
  return Run([this] {
    app_.OpenUpdateURL();
    return Value(QJsonValue());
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
