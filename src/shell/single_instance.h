// One desktop app per user and settings folder. The running instance holds
// a lock file in the settings folder and listens on a local socket of this
// user; a later start hands its files to it there and ends, and the running
// app shares them and comes to the front. Two instances on one folder would
// serve the same shares and overwrite each other's files.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace ottersend::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(const QString& settingsDir);

  enum class Outcome {
    First,        // this start is the running instance: Listen once it can take files
    HandedOver,   // a running instance took the files: end this start
    Unreachable,  // another instance holds the folder and does not answer
  };
  // Takes the folder's lock, or hands `files` (made absolute) to the
  // instance that holds it. An instance that is still starting or just
  // ending is waited for a few seconds.
  Outcome Claim(const QStringList& files);
  // Takes later starts' files: `onFiles` runs on the GUI thread for each,
  // with its files (possibly none). Only after Claim gave First.
  bool Listen(std::function<void(const QStringList&)> onFiles);
  // Takes no more files (the app is ending); the lock stays until the end.
  void Close();

 private:
  bool HandOver(const QStringList& files);

  const QString name_;  // the socket's path
  QLockFile lock_;      // held by the running instance for its whole life
  QLocalServer server_;
  std::function<void(const QStringList&)> onFiles_;
};

}  // namespace ottersend::shell
