/*
 * Decides by a file lock which launch is the instance, and lets the others pass it one line of
 * text over a local socket. listen() takes the lock, clears a dead socket and starts a server on
 * its own thread; handOver() is the client side, which sends a line and waits for "ok". The server
 * thread does not touch pending_: it posts accepted messages to this object's thread, where they
 * wait until startDelivering() is called.
 */
#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace norl {

namespace {
constexpr qint64 kMaxMessage = 4096;

// Whether anything listens on the socket: refused or missing means nobody.
SingleInstance::HandOver probe(const QString& name, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (socket.waitForConnected(timeoutMs)) return SingleInstance::HandOver::handed;
  const auto error = socket.error();
  if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError)
    return SingleInstance::HandOver::nobody;
  return SingleInstance::HandOver::noAnswer;
}
}  // namespace

QString SingleInstance::defaultName() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QDir(dir).filePath(QStringLiteral("norl-instance"));
}

bool SingleInstance::accepts(const QString& message) {
  return message == QLatin1String("show") ||
         (message.startsWith(QLatin1String("norl://")) && message.size() <= kMaxMessage);
}

SingleInstance::HandOver SingleInstance::handOver(const QString& name, const QString& message,
                                                  int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs)) {
    const auto error = socket.error();
    if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError)
      return HandOver::nobody;
    return HandOver::noAnswer;
  }
  socket.write(message.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(timeoutMs)) return HandOver::noAnswer;
  // The running instance answers once it has the message.
  if (!socket.waitForReadyRead(timeoutMs)) return HandOver::noAnswer;
  // "ok" means that the line was read, not that accepts() took it: the server answers before it
  // checks.
  return socket.readAll().startsWith("ok") ? HandOver::handed : HandOver::noAnswer;
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  // The server and its sockets belong to the thread, so they are deleted there while its loop
  // still runs; after quit() the blocking call would wait for ever. The lock is let go last, so no
  // other launch can win it while this server still listens.
  if (thread_) {
    QMetaObject::invokeMethod(
        anchor_, [anchor = anchor_] { delete anchor; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::startDelivering() {
  delivering_ = true;
  // The list is emptied before anything is emitted, so a receiver that causes another delivery
  // does not get the same messages twice.
  const QStringList messages = std::exchange(pending_, {});
  for (const QString& message : messages) Q_EMIT received(message);
}

SingleInstance::Claim SingleInstance::listen(int probeTimeoutMs) {
  // The lock makes the check-remove-listen below one step among launches starting together.
  const QByteArray lockPath = QFile::encodeName(name_ + QStringLiteral(".lock"));
  // The lock ends with the process, so a crash leaves none behind. O_CLOEXEC keeps a program
  // started from here from inheriting the descriptor and holding the lock on.
  lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return Claim::failed;
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    return errno == EWOULDBLOCK ? Claim::taken : Claim::failed;
  }
  switch (probe(name_, probeTimeoutMs)) {
    case HandOver::handed:
      // Someone listens without the lock: it is the instance.
      ::close(lockFd_);
      lockFd_ = -1;
      return Claim::taken;
    case HandOver::noAnswer:
      // Not known to be gone: never taken over on a time-out.
      ::close(lockFd_);
      lockFd_ = -1;
      return Claim::unanswered;
    case HandOver::nobody:
      // With the lock held and nobody listening, a socket file is a leftover, and listening would
      // fail while it exists.
      QLocalServer::removeServer(name_);
      break;
  }

  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("norl-instance"));
  anchor_ = new QObject;
  anchor_->moveToThread(thread_);
  thread_->start();
  bool ok = false;
  // The server lives on the thread, so it answers while the main thread is still starting up.
  QMetaObject::invokeMethod(
      anchor_,
      [this, &ok] {
        auto* server = new QLocalServer(anchor_);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        ok = server->listen(name_);
        if (!ok) return;
        QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
          while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
              // A line may come in pieces, so wait for its newline, but drop a sender whose
              // unfinished line has passed 4096 bytes.
              if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessage) socket->abort();
                return;
              }
              const QString message =
                  QString::fromUtf8(socket->readLine(kMaxMessage + 2)).trimmed();
              socket->write("ok\n");
              socket->flush();
              socket->disconnectFromServer();
              // Delivered on the main thread, once its loop runs.
              if (accepts(message))
                QMetaObject::invokeMethod(
                    this,
                    [this, message] {
                      // Runs on this object's thread, so pending_ and delivering_ need no lock.
                      // Appending before delivering keeps the order of arrival.
                      pending_.append(message);
                      if (delivering_) startDelivering();
                    },
                    Qt::QueuedConnection);
            });
          }
        });
      },
      Qt::BlockingQueuedConnection);
  return ok ? Claim::listening : Claim::failed;
}

}  // namespace norl
