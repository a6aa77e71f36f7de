#pragma once

// Every EventBlock of the week grid, drawn by one item: a busy week has hundreds of blocks, and
// a scene item tree per block (fill, bar, texts, handlers) was most of the grid's first frame.
// The layer draws each block (fill, account bar, title, time line, a held block's dashed
// outline, the selected block's ring) and handles each block's input: a left tap selects or
// unselects, a right tap asks for the event's menu, and the hovered block and the selected
// event's first block are published for the tool tip and the event panel.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QVariantMap>

#include <vector>

#include "app/state/calendar/CalendarScreen.h"

namespace norl {

// The rows of `blocks` in the order the keyboard walks them, as one reads the grid: day column by
// day column from the reading side, each day top to bottom, blocks side by side from the reading
// side.
[[nodiscard]] std::vector<int> readingOrder(const std::vector<EventBlock>& blocks, bool rightToLeft);

class EventBlockLayer : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(norl::WeekBlocks* blocks READ blocks WRITE setBlocks NOTIFY blocksChanged)
  Q_PROPERTY(double gutter READ gutter WRITE setGutter NOTIFY geometryChanged)
  Q_PROPERTY(double columnWidth READ columnWidth WRITE setColumnWidth NOTIFY geometryChanged)
  Q_PROPERTY(QString selectedId READ selectedId WRITE setSelectedId NOTIFY selectedIdChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY fontFamilyChanged)
  // work, personal, icloud (bars), workSoft, personalSoft, icloudSoft (fills), agent,
  // agentSoft (a held block), accent (the selected ring), text, secondText.
  Q_PROPERTY(QVariantMap colors READ colors WRITE setColors NOTIFY colorsChanged)
  // The block under the pointer: its event, title and bounds; an empty id when none.
  Q_PROPERTY(QString hoveredId READ hoveredId NOTIFY hoveredChanged)
  Q_PROPERTY(QString hoveredTitle READ hoveredTitle NOTIFY hoveredChanged)
  Q_PROPERTY(QRectF hoveredRect READ hoveredRect NOTIFY hoveredChanged)
  // The selected event's first block on the screen (by its order) and that order; -1 when the
  // selected event has no block here.
  Q_PROPERTY(QRectF selectedRect READ selectedRect NOTIFY selectedChanged)
  Q_PROPERTY(double selectedOrder READ selectedOrder NOTIFY selectedChanged)
  // The grid reads from right to left: the keyboard walks its columns and lanes from the right.
  Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY rightToLeftChanged)
  // True while an accessibility client listens: the grid then makes one accessible item a block.
  Q_PROPERTY(bool accessibilityActive READ accessibilityActive NOTIFY accessibilityActiveChanged)

 public:
  explicit EventBlockLayer(QQuickItem* parent = nullptr);
  ~EventBlockLayer() override;

  [[nodiscard]] WeekBlocks* blocks() const { return blocks_; }
  void setBlocks(WeekBlocks* blocks);
  [[nodiscard]] double gutter() const { return gutter_; }
  void setGutter(double gutter);
  [[nodiscard]] double columnWidth() const { return columnWidth_; }
  void setColumnWidth(double width);
  [[nodiscard]] const QString& selectedId() const { return selectedId_; }
  void setSelectedId(const QString& id);
  [[nodiscard]] const QString& fontFamily() const { return fontFamily_; }
  void setFontFamily(const QString& family);
  [[nodiscard]] const QVariantMap& colors() const { return colors_; }
  void setColors(const QVariantMap& colors);

  [[nodiscard]] QString hoveredId() const;
  [[nodiscard]] QString hoveredTitle() const;
  [[nodiscard]] QRectF hoveredRect() const;
  [[nodiscard]] QRectF selectedRect() const { return selectedRect_; }
  [[nodiscard]] double selectedOrder() const { return selectedOrder_; }
  [[nodiscard]] bool accessibilityActive() const { return accessibilityActive_; }
  [[nodiscard]] bool rightToLeft() const { return rightToLeft_; }
  void setRightToLeft(bool rightToLeft);

  // The bounds of the block at `row` in this item, as the grid places it.
  [[nodiscard]] Q_INVOKABLE QRectF blockRect(int row) const;
  // The bounds of every block of one event, in the model's order.
  [[nodiscard]] Q_INVOKABLE QVariantList rectsOf(const QString& id) const;
  // The row of the topmost block containing `point`, or -1.
  [[nodiscard]] Q_INVOKABLE int blockAt(QPointF point) const;

  // The block after `row` (`step` 1) or before it (-1) in reading order; from -1 the first or the
  // last block. -1 past either end.
  [[nodiscard]] Q_INVOKABLE int nextInReadingOrder(int row, int step) const;
  // The first block of the event `id` in reading order, or -1.
  [[nodiscard]] Q_INVOKABLE int rowOf(const QString& id) const;
  [[nodiscard]] Q_INVOKABLE QString blockId(int row) const;
  // Acts on the block as a left tap does.
  Q_INVOKABLE void activate(int row);

  void setAccessibilityActive(bool active);

 Q_SIGNALS:
  void blocksChanged();
  void geometryChanged();
  void selectedIdChanged();
  void fontFamilyChanged();
  void colorsChanged();
  void hoveredChanged();
  void selectedChanged();
  void accessibilityActiveChanged();
  void rightToLeftChanged();
  // A block was tapped with the left button (`context` false) or the right one (true).
  void tapped(const QString& id, bool hasJoin, bool context);

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;

 private:
  void blocksReset();
  void layoutChanged();
  void setHovered(int row);
  void updateSelected();
  [[nodiscard]] QColor color(const QString& name) const;

  QPointer<WeekBlocks> blocks_;
  double gutter_ = 0;
  double columnWidth_ = 0;
  QString selectedId_;
  QString fontFamily_;
  QVariantMap colors_;
  int hovered_ = -1;
  QRectF selectedRect_;
  double selectedOrder_ = -1;
  bool accessibilityActive_ = false;
  bool rightToLeft_ = false;
  // The block a button went down on, until it comes up.
  int pressed_ = -1;
  Qt::MouseButton pressedButton_ = Qt::NoButton;
  QPointF pressedAt_;
  quint64 pressedTime_ = 0;
  bool dragged_ = false;
};

}  // namespace norl
