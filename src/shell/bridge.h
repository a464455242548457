// The bridge between the page and the App over QWebChannel: exactly the
// App's public methods, callable by name. Each call runs off the GUI thread
// and answers {ok, value} or {ok: false, error}; the page's helper turns the
// latter into a rejected Promise. Events go to the page through `event`.
//
// The bridge owns the threads the calls run on, in two pools: long calls
// (the file dialog and the add flow, drops, anything that waits for the
// service, a dialog or another program) and short ones (lists, the QR
// image, values). Long calls can fill their pool; short ones still get a
// thread at once.
#pragma once

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

#include "app/app.h"

namespace ottersend::shell {

class Bridge : public QObject {
  Q_OBJECT
 public:
  // `app` outlives the bridge.
  Bridge(app::App& app, Logger log, QObject* parent = nullptr);
  // Waits for the calls still running.
  ~Bridge() override;

  const Logger& Log() const { return log_; }

  // Runs a long operation (a drop's add flow) on the long-call threads.
  void StartLong(std::function<void()> fn);
  // Waits until no call runs (and none is queued). On the GUI thread after
  // the App's shutdown, which makes the calls left return at once.
  void WaitForCalls();

  Q_INVOKABLE QFuture<QJsonObject> GetAllTransfers();
  Q_INVOKABLE QFuture<QJsonObject> OpenFileSelector();
  Q_INVOKABLE QFuture<QJsonObject> GetNewTransfer();
  Q_INVOKABLE QFuture<QJsonObject> DeleteTransfer(const QString& id);
  Q_INVOKABLE QFuture<QJsonObject> ShareURL(const QString& url);
  Q_INVOKABLE QFuture<QJsonObject> CheckForUpdates();
  Q_INVOKABLE QFuture<QJsonObject> IsUpdateAvailable();
  Q_INVOKABLE QFuture<QJsonObject> GetUpdateRecord();
  Q_INVOKABLE QFuture<QJsonObject> GetUpdateURL();
  Q_INVOKABLE QFuture<QJsonObject> OpenUpdateURL();
  Q_INVOKABLE QFuture<QJsonObject> GetVersionInfo();
  Q_INVOKABLE QFuture<QJsonObject> GetServiceAddress();
  Q_INVOKABLE QFuture<QJsonObject> SaveServiceAddress(const QString& url);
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
  // Declared last, so that they are waited for before anything else goes.
  QThreadPool shortCalls_;
  QThreadPool longCalls_;
};

}  // namespace ottersend::shell
