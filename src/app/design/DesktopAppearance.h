#pragma once

// What live windows resolve the tokens against: the desktop's colour scheme and contrast from the
// settings portal when it is there (light and normal contrast otherwise), and always Reduce
// transparency, since this desktop gives the program no glass to draw.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

#include "app/design/Token.h"

namespace norl {

class DesktopAppearance : public QObject {
  Q_OBJECT

 public:
  // Reads the portal once and follows its changes into DesignTokens::shared(). A portal that
  // does not answer within lateAfterMs (one still starting, as at login) is asked again without
  // waiting, and its answer applies when it comes, up to answerWithinMs later.
  explicit DesktopAppearance(QObject* parent = nullptr,
                             QDBusConnection bus = QDBusConnection::sessionBus(),
                             int lateAfterMs = 500, int answerWithinMs = 30000);

  // The environment from the portal's "color-scheme" (1: prefers dark) and "contrast" (1: high)
  // values; absent values read as light and normal.
  [[nodiscard]] static ColorEnvironment environment(std::optional<uint> colorScheme,
                                                    std::optional<uint> contrast);
  // Asks the portal now; absent values where there is no portal or no answer in time.
  [[nodiscard]] static ColorEnvironment read();
  // The answers still awaited from a portal that was late.
  [[nodiscard]] int awaited() const noexcept { return awaited_; }

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 Q_SIGNALS:
  // A late portal's answer was applied.
  void lateAnswerApplied();

 private:
  void apply();
  // Asks again for a value the portal did not give in time; its answer applies unless a change
  // of the same value was heard first.
  void askLater(const char* key, const char* group, int answerWithinMs);

  QDBusConnection bus_;
  std::optional<uint> colorScheme_;
  std::optional<uint> contrast_;
  QStringList heard_;  // "group/key" of every change the portal sent
  int awaited_ = 0;
};

}  // namespace norl
