#include "app/design/TabularText.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <memory>

#include "app/design/Token.h"

namespace norl {

namespace {

// One character's glyphs in one font, shaped once: a busy screen draws hundreds of times with the
// same few characters, and shaping each character on every paint was most of the cost.
struct Glyphs {
  QList<QGlyphRun> runs;
  qreal ascent = 0;  // the runs' baseline below their origin
  qreal advance = 0;
};

// What one font's characters measure and draw as, each found once. Fonts are told apart by
// comparing them, which is far cheaper than spelling out their keys on every call.
struct FontCache {
  QFont font;
  QFontMetricsF metrics;
  qreal digit = -1;  // the widest digit's advance, once measured
  QHash<char16_t, qreal> advances;
  QHash<char16_t, Glyphs> glyphs;

  qreal advance(QChar c) {
    if (const auto found = advances.constFind(c.unicode()); found != advances.cend())
      return *found;
    return *advances.insert(c.unicode(), metrics.horizontalAdvance(c));
  }
  qreal widestDigit() {
    if (digit < 0)
      for (char d = '0'; d <= '9'; ++d) digit = std::max(digit, metrics.horizontalAdvance(QChar(d)));
    return digit;
  }
  const Glyphs& glyphsOf(QChar c) {
    if (const auto found = glyphs.constFind(c.unicode()); found != glyphs.cend()) return *found;
    QTextLayout layout(QString(c), font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return *glyphs.insert(c.unicode(), Glyphs{layout.glyphRuns(), line.ascent(), advance(c)});
  }
};

// Painting may run on the render thread; each thread keeps its own.
FontCache& cacheFor(const QFont& font) {
  thread_local std::vector<std::unique_ptr<FontCache>> fonts;
  for (const auto& f : fonts)
    if (f->font == font) return *f;
  if (fonts.size() > 16) fonts.clear();
  fonts.push_back(std::make_unique<FontCache>(FontCache{font, QFontMetricsF(font), -1, {}, {}}));
  return *fonts.back();
}

}  // namespace

TabularText::TabularText(QQuickItem* parent) : QQuickPaintedItem(parent), font_(F::time()) {
  relayout();
}

TabularText::Layout TabularText::layout(const QFont& font, const QString& text) {
  FontCache& cache = cacheFor(font);
  Layout out;
  for (const QChar c : text) {
    const qreal w = c.isDigit() ? cache.widestDigit() : cache.advance(c);
    out.starts.push_back(out.width);
    out.widths.push_back(w);
    out.width += w;
  }
  return out;
}

void TabularText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  relayout();
  Q_EMIT textChanged();
}

void TabularText::setFont(const QFont& font) {
  if (font == font_) return;
  font_ = font;
  relayout();
  Q_EMIT fontChanged();
}

void TabularText::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  Q_EMIT colorChanged();
}

void TabularText::componentComplete() {
  QQuickPaintedItem::componentComplete();
  relayout();
}

void TabularText::relayout() {
  // Made from QML, it measures once, when all its properties are set.
  if (!isComponentComplete()) return;
  const QFontMetricsF metrics(font_);
  setImplicitWidth(layout(font_, text_).width);
  setImplicitHeight(metrics.height());
  update();
}

void TabularText::paint(QPainter* painter) {
  paintText(painter, font_, text_, color_, height());
}

void TabularText::paintText(QPainter* painter, const QFont& font, const QString& text,
                            const QColor& color, qreal height) {
  const Layout cells = layout(font, text);
  FontCache& cache = cacheFor(font);
  const QFontMetricsF& metrics = cache.metrics;
  painter->setPen(color);
  const qreal baseline = (height - metrics.height()) / 2 + metrics.ascent();
  // Every character's glyphs moved into its cell, gathered into one run per face.
  struct Run {
    QRawFont face;
    QList<quint32> indexes;
    QList<QPointF> positions;
  };
  std::vector<Run> runs;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    const Glyphs& glyphs = cache.glyphsOf(c);
    const QPointF at(cells.starts[i] + (cells.widths[i] - glyphs.advance) / 2, baseline);
    for (const QGlyphRun& run : glyphs.runs) {
      const QRawFont face = run.rawFont();
      auto into =
          std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.face == face; });
      if (into == runs.end()) {
        // Mostly one glyph a character, all of one face: room for them all at once.
        into = runs.insert(runs.end(), Run{face, {}, {}});
        into->indexes.reserve(text.size());
        into->positions.reserve(text.size());
      }
      into->indexes.append(run.glyphIndexes());
      for (const QPointF& p : run.positions())
        into->positions.append(p + at - QPointF(0, glyphs.ascent));
    }
  }
  for (const Run& r : runs) {
    QGlyphRun run;
    run.setRawFont(r.face);
    run.setGlyphIndexes(r.indexes);
    run.setPositions(r.positions);
    painter->drawGlyphRun(QPointF(0, 0), run);
  }
}

TabularText::Pictures::Pictures() = default;
TabularText::Pictures::~Pictures() = default;

void TabularText::Pictures::draw(QPainter* onto, QPointF at, QSize size, const QFont& font,
                                 const QString& text, const QColor& color, qreal height) {
  if (size.width() <= 0 || size.height() <= 0) return;
  if (image_.width() < size.width() || image_.height() < size.height()) {
    painter_.reset();
    image_ = QImage(std::max(image_.width(), size.width() + 32),
                    std::max(image_.height(), size.height()), QImage::Format_ARGB32_Premultiplied);
    painter_ = std::make_unique<QPainter>(&image_);
  }
  // Cleared and clipped to this item's size, the picture draws as a picture of that size would.
  QPainter& p = *painter_;
  const QRect area(QPoint(0, 0), size);
  p.setClipRect(area);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(area, Qt::transparent);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  paintText(&p, font, text, color, height);
  onto->save();
  onto->translate(at);
  onto->setRenderHint(QPainter::SmoothPixmapTransform);
  onto->drawImage(area, image_, area);
  onto->restore();
}

}  // namespace norl
