#include "app/design/TabularText.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <optional>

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

const Glyphs& glyphsOf(const QString& fontKey, const QFont& font, QChar c) {
  // Painting may run on the render thread; each thread keeps its own.
  thread_local QHash<QString, Glyphs> cache;
  QString key = fontKey;
  key += QChar(u'\n');
  key += c;
  if (const auto found = cache.constFind(key); found != cache.cend()) return *found;
  if (cache.size() > 4096) cache.clear();
  QTextLayout layout(QString(c), font);
  layout.beginLayout();
  const QTextLine line = layout.createLine();
  layout.endLayout();
  return *cache.insert(key, Glyphs{layout.glyphRuns(), line.ascent(),
                                   QFontMetricsF(font).horizontalAdvance(c)});
}

}  // namespace

TabularText::TabularText(QQuickItem* parent) : QQuickPaintedItem(parent), font_(F::time()) {
  relayout();
}

TabularText::Layout TabularText::layout(const QFont& font, const QString& text) {
  // Advances by font and character, measured once: a busy screen lays out hundreds of times
  // with the same few characters.
  thread_local QHash<QString, qreal> advances;
  if (advances.size() > 4096) advances.clear();
  const QString fontKey = font.key() + QChar(u'\n');
  std::optional<QFontMetricsF> metrics;
  const auto advance = [&](const QString& key, auto measure) {
    if (const auto found = advances.constFind(key); found != advances.cend()) return *found;
    if (!metrics) metrics.emplace(font);
    return *advances.insert(key, measure(*metrics));
  };
  qreal digit = -1;  // measured at the first digit
  Layout out;
  for (const QChar c : text) {
    if (c.isDigit() && digit < 0)
      digit = advance(fontKey + QStringLiteral("digits"), [](const QFontMetricsF& m) {
        qreal widest = 0;
        for (char d = '0'; d <= '9'; ++d) widest = std::max(widest, m.horizontalAdvance(QChar(d)));
        return widest;
      });
    const qreal w = c.isDigit() ? digit : advance(fontKey + c, [c](const QFontMetricsF& m) {
      return m.horizontalAdvance(c);
    });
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
  const QFontMetricsF metrics(font);
  const QString fontKey = font.key();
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
    const Glyphs& glyphs = glyphsOf(fontKey, font, c);
    const QPointF at(cells.starts[i] + (cells.widths[i] - glyphs.advance) / 2, baseline);
    for (const QGlyphRun& run : glyphs.runs) {
      const QRawFont face = run.rawFont();
      auto into =
          std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.face == face; });
      if (into == runs.end()) into = runs.insert(runs.end(), Run{face, {}, {}});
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

}  // namespace norl
