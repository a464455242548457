/*
 * Answers the page's calls by running the App's methods on two thread pools and packing each
 * outcome into a JSON object. A call picks a pool, copies its arguments into a task and returns a
 * future at once; the task calls the App, and Value or Failed shapes the answer. The two log calls
 * skip the pools. Tasks hold a pointer to the bridge, so it must outlive them, which the wait in
 * its destructor ensures.
 */
#include "shell/bridge.h"

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrent>

namespace ottersend::shell {
namespace {

// nlohmann JSON to a QJsonValue (through its text form: exact and simple).
QJsonValue ToQt(const Json& j) {
  // QJsonDocument parses only an array or object at the top level, so the value is wrapped and
  // taken out again: 5 becomes [5], then element 0.
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + DumpCompact(j) + "]"));
  return doc.array().at(0);
}

QJsonObject Value(const QJsonValue& v) { return QJsonObject{{"ok", true}, {"value", v}}; }
QJsonObject Failed(const Error& e) {
  return QJsonObject{{"ok", false}, {"error", QString::fromStdString(e.text())}};
}

// The task may start after the caller has returned, so `fn` must own its arguments. The methods
// below therefore capture std::string copies, not the QString references.
template <typename Fn>
QFuture<QJsonObject> Run(QThreadPool& pool, Fn fn) {
  return QtConcurrent::run(&pool, std::move(fn));
}

// A call that answers nothing, or an error.
template <typename Fn>
QFuture<QJsonObject> RunStatus(QThreadPool& pool, Fn fn) {
  return Run(pool, [fn = std::move(fn)] {
    Status st = fn();
    // Success carries a null value, so the page finds the same two keys as after a call with a
    // result.
    return st ? Value(QJsonValue()) : Failed(st.error());
  });
}

}  // namespace

Bridge::Bridge(app::App& app, Logger log, QObject* parent) : QObject(parent), app_(app), log_(std::move(log)) {
  // Short calls need no more threads than cores; long ones mostly wait (for
  // the user, the service or the disk), so several may run at once, and a
  // further one queues behind them, not behind the short calls.
  shortCalls_.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
  longCalls_.setMaxThreadCount(8);
}

Bridge::~Bridge() { WaitForCalls(); }

// No future comes back, so `fn` must report its own outcome. It takes one of the eight long-call
// threads, or queues for one.
void Bridge::StartLong(std::function<void()> fn) { longCalls_.start(std::move(fn)); }

// Callers must have stopped starting calls: the long pool is not looked at again once the wait for
// the short one begins.
void Bridge::WaitForCalls() {
  longCalls_.waitForDone();
  shortCalls_.waitForDone();
}

QFuture<QJsonObject> Bridge::GetAllTransfers() {
  return Run(shortCalls_, [this] { return Value(ToQt(app_.GetAllTransfers())); });
}
QFuture<QJsonObject> Bridge::OpenFileSelector() {
  return RunStatus(longCalls_, [this] {
    app_.OpenFileSelector();
    return Ok();
  });
}
QFuture<QJsonObject> Bridge::GetNewTransfer() {
  return Run(shortCalls_, [this] { return Value(ToQt(app_.GetNewTransfer())); });
}
QFuture<QJsonObject> Bridge::DeleteTransfer(const QString& id) {
  return RunStatus(longCalls_, [this, id = id.toStdString()] {
    app_.DeleteTransfer(id);
    return Ok();
  });
}
QFuture<QJsonObject> Bridge::ShareURL(const QString& url) {
  return RunStatus(longCalls_, [this, url = url.toStdString()] { return app_.ShareURL(url); });
}
QFuture<QJsonObject> Bridge::CheckForUpdates() {
  return RunStatus(longCalls_, [this] { return app_.CheckForUpdates(); });
}
QFuture<QJsonObject> Bridge::IsUpdateAvailable() {
  return Run(shortCalls_, [this] { return Value(app_.IsUpdateAvailable()); });
}
QFuture<QJsonObject> Bridge::GetUpdateRecord() {
  return Run(shortCalls_, [this] { return Value(ToQt(app_.GetUpdateRecord())); });
}
QFuture<QJsonObject> Bridge::GetUpdateURL() {
  return Run(shortCalls_, [this] { return Value(QString::fromStdString(app_.GetUpdateURL())); });
}
QFuture<QJsonObject> Bridge::OpenUpdateURL() {
  return RunStatus(longCalls_, [this] {
    app_.OpenUpdateURL();
    return Ok();
  });
}
QFuture<QJsonObject> Bridge::GetVersionInfo() {
  return Run(shortCalls_, [this] { return Value(ToQt(app_.GetVersionInfo())); });
}
QFuture<QJsonObject> Bridge::GetServiceAddress() {
  return Run(shortCalls_, [this] { return Value(ToQt(app_.GetServiceAddress())); });
}
QFuture<QJsonObject> Bridge::SaveServiceAddress(const QString& url) {
  return RunStatus(shortCalls_, [this, url = url.toStdString()] { return app_.SaveServiceAddress(url); });
}
QFuture<QJsonObject> Bridge::IsProduction() {
  return Run(shortCalls_, [this] { return Value(app_.IsProduction()); });
}
QFuture<QJsonObject> Bridge::GetQRCode(const QString& text) {
  return Run(shortCalls_, [this, text = text.toStdString()] {
    // Dereferenced only on success; a failure reaches the page as its error text.
    auto url = app_.GetQRCode(text);
    return url ? Value(QString::fromStdString(*url)) : Failed(url.error());
  });
}

// Logs on the calling thread and returns a finished future, so lines keep the order of the calls
// and need no free pool thread.
QFuture<QJsonObject> Bridge::LogInfo(const QString& text) {
  log_.Info(text.toStdString());
  return QtFuture::makeReadyFuture(Value(QJsonValue()));
}
QFuture<QJsonObject> Bridge::LogError(const QString& text) {
  log_.Error(text.toStdString());
  return QtFuture::makeReadyFuture(Value(QJsonValue()));
}

}  // namespace ottersend::shell
