#pragma once

// The two views the shell hosts, made the same way in windows and in snapshot scenes: the main
// window's root view and the settings window's root, each given the application state as its
// `env` property.

#include <QString>

class QQmlEngine;
class QQuickItem;

namespace norl {

class AppEnvironment;

class ShellViews {
 public:
  enum class Kind { root, settings };

  // A new view (owned by the caller), or null with the reason.
  [[nodiscard]] static QQuickItem* create(QQmlEngine& engine, Kind kind, AppEnvironment& env,
                                          QString* error = nullptr);
};

}  // namespace norl
