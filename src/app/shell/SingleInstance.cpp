#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace norl {

namespace {
constexpr qint64 kMaxMessage = 4096;
}

QString SingleInstance::defaultName() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QDir(dir).filePath(QStringLiteral("norl-instance"));
}

bool SingleInstance::accepts(const QString& message) {
  return message == QLatin1String("show") ||
         (message.startsWith(QLatin1String("norl://")) && message.size() <= kMaxMessage);
}

bool SingleInstance::handOver(const QString& name, const QString& message, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(message.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The running instance answers once it has the message.
  if (!socket.waitForReadyRead(timeoutMs)) return false;
  return socket.readAll().startsWith("ok");
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

bool SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > kMaxMessage) socket->abort();
          return;
        }
        const QString message = QString::fromUtf8(socket->readLine(kMaxMessage + 2)).trimmed();
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        if (accepts(message)) Q_EMIT received(message);
      });
    }
  });
  return true;
}

}  // namespace norl
