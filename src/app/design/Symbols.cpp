/*
 * Turns symbol names into icon files and draws those files as images of a requested size and
 * colour. A name goes through a fixed table to an icon name; the image provider takes an icon name
 * and a colour from an image id, loads the SVG from the program's resources and paints it. Context
 * chips add a step in front, from their key to a symbol name. The table is built on first use and
 * then only read, and the provider works on local objects, so one request leaves nothing behind
 * for the next.
 */
#include "app/design/Symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <utility>

#include "core/util/Log.h"

namespace norl {

namespace {

// The list is inserted in order and a later row replaces an earlier one with the same name, so the
// order of rows matters: "chevron.left" gives "mail-chevron-left" and "video.fill" gives "video".
const QHash<QString, QString>& table() {
  // Symbol names of the screens to the icons drawn for them.
  static const QHash<QString, QString> names{
      {QStringLiteral("arrow.triangle.pull"), QStringLiteral("pull")},
      {QStringLiteral("bubble.left"), QStringLiteral("bubble")},
      {QStringLiteral("calendar"), QStringLiteral("calendar")},
      {QStringLiteral("chevron.down"), QStringLiteral("chevron-down")},
      {QStringLiteral("checkmark"), QStringLiteral("checkmark")},
      {QStringLiteral("chevron.left"), QStringLiteral("chevron-left")},
      {QStringLiteral("chevron.right"), QStringLiteral("chevron-right")},
      {QStringLiteral("questionmark"), QStringLiteral("questionmark")},
      {QStringLiteral("video.fill"), QStringLiteral("video-fill")},
      {QStringLiteral("xmark"), QStringLiteral("xmark")},
      {QStringLiteral("creditcard"), QStringLiteral("creditcard")},
      {QStringLiteral("doc.text"), QStringLiteral("doc")},
      {QStringLiteral("envelope"), QStringLiteral("envelope")},
      {QStringLiteral("info.circle"), QStringLiteral("info")},
      {QStringLiteral("number"), QStringLiteral("number")},
      {QStringLiteral("sparkle"), QStringLiteral("sparkle")},
      // The Mail place.
      {QStringLiteral("square.and.pencil"), QStringLiteral("mail-compose")},
      {QStringLiteral("sidebar.leading"), QStringLiteral("mail-sidebar")},
      {QStringLiteral("chevron.left"), QStringLiteral("mail-chevron-left")},
      {QStringLiteral("chevron.right"), QStringLiteral("mail-chevron-right")},
      {QStringLiteral("clock"), QStringLiteral("mail-clock")},
      {QStringLiteral("checkmark"), QStringLiteral("mail-checkmark")},
      {QStringLiteral("paperplane.fill"), QStringLiteral("mail-paperplane")},
      {QStringLiteral("arrow.clockwise"), QStringLiteral("mail-arrow-clockwise")},
      {QStringLiteral("pencil"), QStringLiteral("mail-pencil")},
      {QStringLiteral("paperclip"), QStringLiteral("mail-paperclip")},
      {QStringLiteral("photo"), QStringLiteral("mail-photo")},
      {QStringLiteral("arrow.turn.down.right"), QStringLiteral("mail-arrow-turn")},
      {QStringLiteral("hourglass"), QStringLiteral("mail-hourglass")},
      {QStringLiteral("tray"), QStringLiteral("mail-tray")},
      {QStringLiteral("ellipsis"), QStringLiteral("mail-ellipsis")},
      // The settings window's own.
      {QStringLiteral("slider.horizontal.3"), QStringLiteral("sliders")},
      {QStringLiteral("plus"), QStringLiteral("plus")},
      {QStringLiteral("doc.on.doc"), QStringLiteral("copy")},
      {QStringLiteral("checkmark.circle.fill"), QStringLiteral("checkmark-circle")},
      {QStringLiteral("circle"), QStringLiteral("circle")},
      // The main window's frame and the Today screen.
      {QStringLiteral("sun.max"), QStringLiteral("sun")},
      {QStringLiteral("magnifyingglass"), QStringLiteral("magnifier")},
      {QStringLiteral("sidebar.left"), QStringLiteral("sidebar")},
      {QStringLiteral("exclamationmark.circle"), QStringLiteral("exclamation")},
      {QStringLiteral("chevron.up"), QStringLiteral("chevron-up")},
      {QStringLiteral("paperplane"), QStringLiteral("paperplane")},
      {QStringLiteral("video.fill"), QStringLiteral("video")},
      // Brand marks of the two agent programs, our own drawings.
      {QStringLiteral("ClaudeSpark"), QStringLiteral("claude-spark")},
      {QStringLiteral("OpenAIBlossom"), QStringLiteral("openai-blossom")},
  };
  return names;
}

}  // namespace

QString Symbols::iconFor(const QString& symbol) {
  const auto it = table().find(symbol);
  if (it != table().end()) return it.value();
  // Each lookup of an unknown name logs again, as nothing is remembered. knows() asks the same
  // table without logging.
  Log::ui.error("No icon for the symbol %{public}s", symbol.toStdString());
  return QStringLiteral("info");
}

bool Symbols::knows(const QString& symbol) {
  return table().contains(symbol);
}

QString Symbols::contextSymbol(const QString& icon) {
  // The right-hand values are symbol names, not icon files, so the result still has to go through
  // iconFor(): "intercom" gives "bubble.left", and that gives "bubble". A new row needs a symbol
  // that the table has.
  static const std::pair<const char*, const char*> rows[] = {
      {"calendar", "calendar"},          {"granola", "doc.text"},  {"intercom", "bubble.left"},
      {"github", "arrow.triangle.pull"}, {"slack", "number"},      {"agent", "sparkle"},
      {"stripe", "creditcard"},          {"billing", "creditcard"}};
  for (const auto& [key, symbol] : rows)
    if (icon == QLatin1String(key)) return QString::fromLatin1(symbol);
  return QStringLiteral("info.circle");
}

QString Symbols::resourcePath(const QString& icon) {
  return QStringLiteral(":/Norl/icons/") + icon + QStringLiteral(".svg");
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  // The last slash splits the id, so "calendar/FF0A6CF0" becomes the icon "calendar" and the
  // colour 0xFF0A6CF0. An id without a slash is an icon name as a whole.
  const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
  const QString icon = slash < 0 ? id : id.left(slash);
  // Without a colour the icon keeps its own colours (the brand marks).
  bool tinted = false;
  // toUInt() also decides the tinting: "own" is not a hex number, so tinted becomes false, as it
  // does for a value too large for 32 bits. The top byte is the opacity, so a six-digit "FF0000"
  // has an alpha of 0 and draws nothing visible.
  const QRgb argb = slash < 0 ? 0u : id.mid(slash + 1).toUInt(&tinted, 16);

  QSvgRenderer svg(Symbols::resourcePath(icon));
  QSize out =
      requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : svg.defaultSize();
  // Reached when no usable size was asked for and the SVG has none to give, as when it failed to
  // load. A request such as 24 by 0 counts as empty and falls back to the drawing's own size.
  if (out.isEmpty()) out = QSize(16, 16);
  QImage image(out, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the tint below depends on the alpha being 0 wherever
  // the icon does not draw.
  image.fill(Qt::transparent);
  // An icon that could not be loaded leaves a fully transparent image of the chosen size, not a
  // null one.
  if (svg.isValid()) {
    QPainter p(&image);
    svg.render(&p, QRectF(QPointF(0, 0), QSizeF(out)));
    if (tinted) {
      // Keep the drawn shape, take the colour (and its opacity) from the request.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      // SourceIn multiplies the colour by the alpha already in each pixel: an edge pixel covered
      // by half, filled with a colour of half opacity, ends at a quarter. Untouched pixels stay
      // transparent, though the fill covers the whole image.
      p.fillRect(image.rect(), QColor::fromRgba(argb));
    }
  }
  // Reports the size really drawn, which differs from the requested one when a fallback was used.
  if (size) *size = out;
  return image;
}

}  // namespace norl
