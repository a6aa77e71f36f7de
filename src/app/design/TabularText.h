#pragma once

// Text whose digits all take one advance, so times and counts of the same length line up. The
// interface face draws proportional figures and Qt 6.4 cannot switch on its tabular ones, so the
// digits are placed in cells of the widest digit's advance, each centred in its cell.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QSize>
#include <QQuickPaintedItem>
#include <QString>

#include <memory>
#include <vector>

namespace norl {

class TabularText : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit TabularText(QQuickItem* parent = nullptr);

  // Where each character starts and how wide the whole text is.
  struct Layout {
    std::vector<qreal> starts;
    std::vector<qreal> widths;  // the cell of each character
    qreal width = 0;
  };
  [[nodiscard]] static Layout layout(const QFont& font, const QString& text);
  // Draws `text` as the item draws it in a box `height` tall whose top left is the painter's
  // origin.
  static void paintText(QPainter* painter, const QFont& font, const QString& text,
                        const QColor& color, qreal height);

  // Draws texts as items of this type draw themselves, each into a picture of the item's size
  // placed at the item's position, one reused picture serving many texts in turn.
  class Pictures {
   public:
    Pictures();
    ~Pictures();
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;
    // The text of an item `size` big at `at` (painter coordinates), `height` its font's box.
    void draw(QPainter* onto, QPointF at, QSize size, const QFont& font, const QString& text,
              const QColor& color, qreal height);

   private:
    QImage image_;
    std::unique_ptr<QPainter> painter_;
  };

  [[nodiscard]] const QString& text() const { return text_; }
  [[nodiscard]] const QFont& font() const { return font_; }
  [[nodiscard]] const QColor& color() const { return color_; }
  void setText(const QString& text);
  void setFont(const QFont& font);
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 protected:
  void componentComplete() override;

 Q_SIGNALS:
  void textChanged();
  void fontChanged();
  void colorChanged();

 private:
  void relayout();
  QString text_;
  QFont font_;
  QColor color_ = Qt::black;
};

}  // namespace norl
