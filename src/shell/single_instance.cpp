#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

namespace ottersend::shell {
namespace {

constexpr int kTimeoutMs = 3000;
// How long a start waits for an instance that holds the lock to answer (it
// may still be starting, or be saving its files on the way out).
constexpr int kClaimMs = 10000;

// The socket lives where only this user can reach it: the user's runtime
// folder, else the settings folder. Its name comes from the settings folder,
// made first if need be (the lock goes there too).
QString SocketPath(const QString& settingsDir) {
  QDir().mkpath(settingsDir);
  QByteArray folder = QFileInfo(settingsDir).canonicalFilePath().toUtf8();
  QString digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  struct stat st {};
  if (!runtime.isEmpty() && ::stat(runtime.toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    return QDir(runtime).filePath("ottersend-" + digest);
  return QDir(settingsDir).absoluteFilePath("instance.sock");
}

// Whether the other end of a connected local socket is this user.
bool PeerIsThisUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
         peer.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(const QString& settingsDir)
    : name_(SocketPath(settingsDir)),
      lock_(QDir(settingsDir).absoluteFilePath("instance.lock")) {
  // Only a lock whose process is gone is stale, however old it is.
  lock_.setStaleLockTime(0);
}

SingleInstance::Outcome SingleInstance::Claim(const QStringList& files) {
  QDeadlineTimer deadline(kClaimMs);
  for (;;) {
    if (lock_.tryLock(0)) return Outcome::First;
    if (HandOver(files)) return Outcome::HandedOver;
    if (deadline.hasExpired()) return Outcome::Unreachable;
    QThread::msleep(200);
  }
}

bool SingleInstance::HandOver(const QStringList& files) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kTimeoutMs) || !PeerIsThisUser(socket)) return false;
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
  // This instance holds the lock: a socket file left there is a crashed
  // instance's. The socket only this user may use.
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
        if (onFiles_) onFiles_(files);
      });
    }
  });
  return true;
}

void SingleInstance::Close() {
  server_.close();
  onFiles_ = nullptr;
}

}  // namespace ottersend::shell
