#pragma once

// What live windows resolve the tokens against: the desktop's colour scheme and contrast from the
// settings portal when it is there (light and normal contrast otherwise), and always Reduce
// transparency, since this desktop gives the program no glass to draw.

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

#include "app/design/Token.h"

namespace norl {

class DesktopAppearance : public QObject {
  Q_OBJECT

 public:
  // Reads the portal once and follows its changes into DesignTokens::shared().
  explicit DesktopAppearance(QObject* parent = nullptr);

  // The environment from the portal's "color-scheme" (1: prefers dark) and "contrast" (1: high)
  // values; absent values read as light and normal.
  [[nodiscard]] static ColorEnvironment environment(std::optional<uint> colorScheme,
                                                    std::optional<uint> contrast);
  // Asks the portal now; absent values where there is no portal or no answer in time.
  [[nodiscard]] static ColorEnvironment read();

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  std::optional<uint> colorScheme_;
  std::optional<uint> contrast_;
};

}  // namespace norl
