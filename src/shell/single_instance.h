// One desktop app per user and settings folder. The first instance listens
// on a local socket named after the user and the folder; a later start hands
// its files to it there and ends, and the running app shares them and comes
// to the front. Two instances on one folder would serve the same shares and
// overwrite each other's files.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace ottersend::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(const QString& settingsDir);

  // Hands `files` (made absolute) to a running instance; true when one took
  // them, and this one should end.
  bool HandOver(const QStringList& files);
  // Becomes the running instance: `onFiles` runs on the GUI thread for each
  // later start, with its files (possibly none).
  bool Listen(std::function<void(const QStringList&)> onFiles);

 private:
  const QString name_;
  QLocalServer server_;
  std::function<void(const QStringList&)> onFiles_;
};

}  // namespace ottersend::shell
