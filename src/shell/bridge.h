// The bridge between the page and the App over QWebChannel: exactly the
// App's public methods, callable by name. Each call runs off the GUI thread
// and answers {ok, value} or {ok: false, error}; the page's helper turns the
// latter into a rejected Promise. Events go to the page through `event`.
#pragma once

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "app/app.h"

namespace ottersend::shell {

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(app::App& app, Logger log, QObject* parent = nullptr) : QObject(parent), app_(app), log_(std::move(log)) {}

  Q_INVOKABLE QFuture<QJsonObject> GetAllTransfers();
  Q_INVOKABLE QFuture<QJsonObject> OpenFileSelector();
  Q_INVOKABLE QFuture<QJsonObject> GetNewTransfer();
  Q_INVOKABLE QFuture<QJsonObject> DeleteTransfer(const QString& id);
  Q_INVOKABLE QFuture<QJsonObject> ShareURL(const QString& url);
  Q_INVOKABLE QFuture<QJsonObject> CheckForUpdates();
  Q_INVOKABLE QFuture<QJsonObject> IsUpdateAvailable();
  Q_INVOKABLE QFuture<QJsonObject> GetUpdateURL();
  Q_INVOKABLE QFuture<QJsonObject> OpenUpdateURL();
  Q_INVOKABLE QFuture<QJsonObject> GetVersionInfo();
  Q_INVOKABLE QFuture<QJsonObject> IsProduction();
  Q_INVOKABLE QFuture<QJsonObject> GetQRCode(const QString& text);

  // The page's own lines for the application log (the shell's log calls).
  Q_INVOKABLE QFuture<QJsonObject> LogInfo(const QString& text);
  Q_INVOKABLE QFuture<QJsonObject> LogError(const QString& text);

 Q_SIGNALS:
  // A named event with its arguments ("transfers-changed", "file-selected",
  // "update-available", and the shell's own "drop-hover"/"drop-leave").
  void event(const QString& name, const QJsonArray& args);

 private:
  app::App& app_;
  const Logger log_;
};

}  // namespace ottersend::shell
