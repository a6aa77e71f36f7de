#pragma once

// The soft shadow of a rounded rectangle (the item's own rectangle), made once per size as an
// image: the software scene graph has no shader effects, so blur comes from here.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickItem>

namespace norl {

class RectShadow : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // The corner radius of the shape that casts the shadow.
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY shapeChanged)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY shapeChanged)
  Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY shapeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)

 public:
  explicit RectShadow(QQuickItem* parent = nullptr);

  [[nodiscard]] qreal radius() const { return radius_; }
  [[nodiscard]] qreal blur() const { return blur_; }
  [[nodiscard]] qreal offsetY() const { return offsetY_; }
  [[nodiscard]] const QColor& color() const { return color_; }
  void setRadius(qreal radius);
  void setBlur(qreal blur);
  void setOffsetY(qreal offset);
  void setColor(const QColor& color);

  // The shadow of a w by h rounded rectangle, blurred by `blur`, with `blur` of margin around it.
  [[nodiscard]] static QImage render(QSizeF size, qreal radius, qreal blur, const QColor& color);
  // The same, blurring every pixel of the shape (the slow way render() must agree with).
  [[nodiscard]] static QImage renderDirect(QSizeF size, qreal radius, qreal blur,
                                           const QColor& color);

  // The shadow reaches past the item by the blur and lies below its siblings.
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 Q_SIGNALS:
  void shapeChanged();

 private:
  void changed();
  qreal radius_ = 0;
  qreal blur_ = 0;
  qreal offsetY_ = 0;
  QColor color_ = QColor(0, 0, 0, 40);
  bool dirty_ = true;
};

}  // namespace norl
