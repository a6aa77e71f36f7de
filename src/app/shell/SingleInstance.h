#pragma once

// One running Norl per user: the first launch listens on a local socket in the runtime folder
// (only the owner may connect); a later launch hands it its norl:// URL, or "show", and exits.

#include <QObject>
#include <QString>

class QLocalServer;

namespace norl {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // "$XDG_RUNTIME_DIR/norl-instance" (the runtime location Qt finds).
  [[nodiscard]] static QString defaultName();

  // Gives the message to a running instance; true when one took it.
  static bool handOver(const QString& name, const QString& message, int timeoutMs = 2000);

  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  // Becomes the instance others hand to; a socket left by a crashed one is replaced.
  bool listen();

  // What a message asks for: "show", or a norl:// URL; anything else is dropped.
  [[nodiscard]] static bool accepts(const QString& message);

 Q_SIGNALS:
  void received(const QString& message);

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace norl
