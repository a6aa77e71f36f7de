#pragma once

// Symbols by the names the screens use ("calendar", "chevron.down"), drawn from SVG icons kept
// with the program and tinted to the colour asked for.

#include <QQuickImageProvider>
#include <QString>

namespace norl {

class Symbols {
 public:
  Symbols() = delete;
  // The host of the image provider: "image://symbol/<icon>/<AARRGGBB>", or "<icon>/own".
  static constexpr const char* providerId = "symbol";
  // The icon file (without ".svg") drawn for a symbol name; "info.circle"'s for an unknown name.
  [[nodiscard]] static QString iconFor(const QString& symbol);
  // Whether the table knows the name.
  [[nodiscard]] static bool knows(const QString& symbol);
  // The symbol a context chip shows for its icon key (exact, case-sensitive match).
  [[nodiscard]] static QString contextSymbol(const QString& icon);
  // The resource path of an icon file.
  [[nodiscard]] static QString resourcePath(const QString& icon);
};

// Renders "icon/AARRGGBB" at the requested size: the icon's shape filled with the colour;
// "icon/own" draws the icon in its own colours.
class SymbolImageProvider final : public QQuickImageProvider {
 public:
  SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace norl
