#include "app/design/TabularText.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

#include "app/design/Token.h"

namespace norl {

TabularText::TabularText(QQuickItem* parent) : QQuickPaintedItem(parent), font_(F::time()) {
  relayout();
}

TabularText::Layout TabularText::layout(const QFont& font, const QString& text) {
  const QFontMetricsF metrics(font);
  qreal digit = 0;
  for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, metrics.horizontalAdvance(QChar(c)));
  Layout out;
  for (const QChar c : text) {
    const qreal w = c.isDigit() ? digit : metrics.horizontalAdvance(c);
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

void TabularText::relayout() {
  const QFontMetricsF metrics(font_);
  setImplicitWidth(layout(font_, text_).width);
  setImplicitHeight(metrics.height());
  update();
}

void TabularText::paint(QPainter* painter) {
  const Layout cells = layout(font_, text_);
  const QFontMetricsF metrics(font_);
  painter->setFont(font_);
  painter->setPen(color_);
  const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
  for (qsizetype i = 0; i < text_.size(); ++i) {
    const QChar c = text_.at(i);
    const qreal own = metrics.horizontalAdvance(c);
    const qreal x = cells.starts[i] + (cells.widths[i] - own) / 2;
    painter->drawText(QPointF(x, baseline), QString(c));
  }
}

}  // namespace norl
