#pragma once

class QQmlEngine;

namespace norl {

// Readies an engine for the Norl QML module: the module's import path, the symbol images and
// the interface face.
class DesignSystem {
 public:
  DesignSystem() = delete;
  static void install(QQmlEngine& engine);
};

}  // namespace norl
