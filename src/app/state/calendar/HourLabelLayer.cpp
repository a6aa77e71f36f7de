/*
 * Paints a column of hour labels as one scene item. Each setter stores a changed value and goes
 * through set(), which tells QML and schedules a repaint; updatePaintNode then hands
 * updatePaintedLayerNode a painting function holding copies of all values, so drawing never reads
 * the item itself.
 */
#include "app/state/calendar/HourLabelLayer.h"

#include <QFontMetricsF>
#include <QPainter>

#include "app/design/TabularText.h"
#include "app/design/Token.h"
#include "app/state/calendar/PaintedLayerNode.h"

namespace norl {

HourLabelLayer::HourLabelLayer(QQuickItem* parent) : QQuickItem(parent) {
  // Without this flag Qt Quick never calls updatePaintNode.
  setFlag(ItemHasContents);
}

void HourLabelLayer::set() {
  // All properties share this signal, so one change makes bindings on each of them read again; the
  // setters' equality checks keep unchanged values from causing that.
  Q_EMIT changed();
  update();
}

void HourLabelLayer::setLabels(const QStringList& labels) {
  if (labels == labels_) return;
  labels_ = labels;
  set();
}

void HourLabelLayer::setFirstLine(double y) {
  if (y == firstLine_) return;
  firstLine_ = y;
  set();
}

void HourLabelLayer::setHourHeight(double height) {
  if (height == hourHeight_) return;
  hourHeight_ = height;
  set();
}

void HourLabelLayer::setLabelRight(double right) {
  if (right == right_) return;
  right_ = right;
  set();
}

void HourLabelLayer::setFontFamily(const QString& family) {
  if (family == fontFamily_) return;
  fontFamily_ = family;
  set();
}

void HourLabelLayer::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  set();
}

QSGNode* HourLabelLayer::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  QFont font = F::time();
  font.setFamily(fontFamily_);
  font.setPixelSize(11);
  return updatePaintedLayerNode(
      this, old,
      [labels = labels_, first = firstLine_, hourHeight = hourHeight_, right = right_, font,
       color = color_](QPainter* painter, const QRectF& exposed) {
        const qreal height = QFontMetricsF(font).height();
        TabularText::Pictures pictures;
        for (qsizetype i = 0; i < labels.size(); ++i) {
          // A label's item: its natural size, its right edge at `right`, its middle 7 points
          // above the hour's line (and half a point down).
          const qreal width = TabularText::layout(font, labels[i]).width;
          // With first 20, hourHeight 48 and height 14, label 2 belongs to the line at 116 and
          // gets its top at 116 - 7 - 7 + 0.5 = 102.5.
          const QPointF at(right - width, first + i * hourHeight - 7 - height / 2 + 0.5);
          // Labels wholly outside the exposed part are skipped before any drawing.
          if (!QRectF(at, QSizeF(width, height)).intersects(exposed)) continue;
          pictures.draw(painter, at, QSize(qRound(width), qRound(height)), font, labels[i], color,
                        height);
        }
      });
}

}  // namespace norl
