#pragma once

// One running Norl per user: the first launch holds a lock file and listens on a local socket in
// the runtime folder (only the owner may connect); a later launch hands it its norl:// URL, or
// "show", and exits. The socket is answered on a thread of its own from the moment it listens,
// so a launch during the first one's start-up is answered at once; what it hands over reaches
// the main thread once its event loop runs.

#include <QObject>
#include <QString>
#include <QStringList>

class QThread;

namespace norl {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // "$XDG_RUNTIME_DIR/norl-instance" (the runtime location Qt finds).
  [[nodiscard]] static QString defaultName();

  enum class HandOver {
    handed,    // a running instance took the message
    nobody,    // nothing listens: connecting was refused or there is no socket
    noAnswer,  // something is there but did not answer in time
  };
  // Gives the message to a running instance.
  static HandOver handOver(const QString& name, const QString& message, int timeoutMs = 2000);

  enum class Claim {
    listening,   // this process is the instance
    taken,       // another launch holds the instance (it may still be about to listen)
    unanswered,  // the socket is there but did not answer: it is left alone
    failed,      // the lock file or the socket could not be made
  };

  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the instance others hand to. Under the lock file, a socket is removed only when
  // connecting to it is refused (a crashed instance left it); one that does not answer is left.
  Claim listen(int probeTimeoutMs = 2000);

  // Messages handed over so far, and every later one, are emitted as received from now on (on
  // the main thread): one that comes during start-up waits for its receiver.
  void startDelivering();

  // What a message asks for: "show", or a norl:// URL; anything else is dropped.
  [[nodiscard]] static bool accepts(const QString& message);

 Q_SIGNALS:
  void received(const QString& message);

 private:
  QString name_;
  int lockFd_ = -1;
  QThread* thread_ = nullptr;
  QObject* anchor_ = nullptr;  // lives on thread_; owns the server
  QStringList pending_;
  bool delivering_ = false;
};

}  // namespace norl
