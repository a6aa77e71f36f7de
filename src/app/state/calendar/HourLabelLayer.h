#pragma once

// The hour labels of the week grid's gutter, drawn by one item: each label is drawn as a
// TabularText item of its own draws it, right-aligned at `labelRight` and centred 7 points above its
// hour's line, without an item and a picture per hour.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickItem>
#include <QString>
#include <QStringList>

namespace norl {

class HourLabelLayer : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // One label an hour, the first hour's line `firstLine` below the item's top, each next one
  // `hourHeight` below the last.
  Q_PROPERTY(QStringList labels READ labels WRITE setLabels NOTIFY changed)
  Q_PROPERTY(double firstLine READ firstLine WRITE setFirstLine NOTIFY changed)
  Q_PROPERTY(double hourHeight READ hourHeight WRITE setHourHeight NOTIFY changed)
  // Where the labels end on the right.
  Q_PROPERTY(double labelRight READ labelRight WRITE setLabelRight NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit HourLabelLayer(QQuickItem* parent = nullptr);

  [[nodiscard]] const QStringList& labels() const { return labels_; }
  void setLabels(const QStringList& labels);
  [[nodiscard]] double firstLine() const { return firstLine_; }
  void setFirstLine(double y);
  [[nodiscard]] double hourHeight() const { return hourHeight_; }
  void setHourHeight(double height);
  [[nodiscard]] double labelRight() const { return right_; }
  void setLabelRight(double right);
  [[nodiscard]] const QString& fontFamily() const { return fontFamily_; }
  void setFontFamily(const QString& family);
  [[nodiscard]] const QColor& color() const { return color_; }
  void setColor(const QColor& color);

 Q_SIGNALS:
  void changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  void set();
  QStringList labels_;
  double firstLine_ = 0;
  double hourHeight_ = 0;
  double right_ = 0;
  QString fontFamily_;
  QColor color_ = Qt::black;
};

}  // namespace norl
