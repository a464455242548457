#include "shell/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

namespace ottersend::shell {
namespace {

constexpr int kTimeoutMs = 3000;

QString SocketName(const QString& settingsDir) {
  QByteArray folder = QDir(settingsDir).absolutePath().toUtf8();
  QString digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
  return QString("ottersend-%1-%2").arg(::getuid()).arg(digest);
}

}  // namespace

SingleInstance::SingleInstance(const QString& settingsDir) : name_(SocketName(settingsDir)) {}

bool SingleInstance::HandOver(const QStringList& files) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kTimeoutMs)) return false;
  QJsonArray paths;
  for (const QString& f : files) paths.append(QFileInfo(f).absoluteFilePath());
  socket.write(QJsonDocument(paths).toJson(QJsonDocument::Compact) + "\n");
  socket.flush();
  // The running app answers once it has the list; a dead one never does.
  while (!socket.canReadLine())
    if (!socket.waitForReadyRead(kTimeoutMs)) return false;
  return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::Listen(std::function<void(const QStringList&)> onFiles) {
  onFiles_ = std::move(onFiles);
  // The socket only this user may use; a file left by a crashed instance
  // (nobody answered HandOver) is removed first.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(name_);
  if (!server_.listen(name_)) return false;
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 64 * 1024) socket->abort();  // no list is that long
          return;
        }
        QStringList files;
        for (const auto& v : QJsonDocument::fromJson(socket->readLine()).array())
          if (v.isString()) files.append(v.toString());
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        onFiles_(files);
      });
    }
  });
  return true;
}

}  // namespace ottersend::shell
