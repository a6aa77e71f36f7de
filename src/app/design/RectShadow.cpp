#include "app/design/RectShadow.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace norl {

namespace {

// One pass of a box blur of the alpha channel along rows (then, transposed, columns).
void boxBlur(std::vector<float>& alpha, int w, int h, int r, bool horizontal) {
  if (r <= 0) return;
  std::vector<float> out(alpha.size());
  const int n = horizontal ? w : h;
  const int lines = horizontal ? h : w;
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  for (int line = 0; line < lines; ++line) {
    const auto at = [&](int i) -> float& {
      return horizontal ? alpha[static_cast<size_t>(line * w + i)]
                        : alpha[static_cast<size_t>(i * w + line)];
    };
    float sum = 0;
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? at(i) : 0.0f;
    for (int i = 0; i < n; ++i) {
      const size_t o =
          horizontal ? static_cast<size_t>(line * w + i) : static_cast<size_t>(i * w + line);
      out[o] = sum * scale;
      const int add = i + r + 1, drop = i - r;
      if (add < n) sum += at(add);
      if (drop >= 0) sum -= at(drop);
    }
  }
  alpha.swap(out);
}

}  // namespace

RectShadow::RectShadow(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setZ(-1);
  connect(this, &QQuickItem::widthChanged, this, [this] { changed(); });
  connect(this, &QQuickItem::heightChanged, this, [this] { changed(); });
}

void RectShadow::setRadius(qreal radius) {
  if (radius == radius_) return;
  radius_ = radius;
  changed();
}
void RectShadow::setBlur(qreal blur) {
  if (blur == blur_) return;
  blur_ = blur;
  changed();
}
void RectShadow::setOffsetY(qreal offset) {
  if (offset == offsetY_) return;
  offsetY_ = offset;
  changed();
}
void RectShadow::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  changed();
}

void RectShadow::changed() {
  dirty_ = true;
  update();
  Q_EMIT shapeChanged();
}

namespace {

// The blurred shape, premultiplied in `color`, w by h with the rectangle at (margin, margin).
QImage blurredShape(int w, int h, int margin, QSizeF size, qreal radius, qreal blur,
                    const QColor& color) {
  QImage shape(w, h, QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(margin, margin, size.width(), size.height()), radius, radius);
  }
  std::vector<float> alpha(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
    for (int x = 0; x < w; ++x) alpha[static_cast<size_t>(y * w + x)] = qAlpha(line[x]) / 255.0f;
  }
  // Three box passes come close to a Gaussian of the same radius.
  const int r = std::max(0, static_cast<int>(std::lround(blur / 3.0)));
  for (int pass = 0; pass < 3; ++pass) {
    boxBlur(alpha, w, h, r, true);
    boxBlur(alpha, w, h, r, false);
  }
  QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const float a = alpha[static_cast<size_t>(y * w + x)] * static_cast<float>(color.alphaF());
      const int ai = std::clamp(static_cast<int>(std::lround(a * 255.0f)), 0, 255);
      line[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), ai));
    }
  }
  return out;
}

// How many whole pixels of a straight side of `length` can be left out of the blur: along a
// straight side every line of the shape is the same, so past the corners and the blur's reach
// the blurred lines are the same too. Returns the cut and where it starts in the smaller image.
std::pair<int, int> straightCut(qreal length, int margin, qreal radius, int r) {
  const int corner = static_cast<int>(std::ceil(radius)) + 2;
  const int keep = 2 * corner + 6 * r + 8;  // both corners and the blur's reach on each side
  const int cut = static_cast<int>(std::floor(length)) - keep;
  if (cut <= 0) return {0, 0};
  return {cut, margin + corner + 3 * r + 3};
}

}  // namespace

QImage RectShadow::renderDirect(QSizeF size, qreal radius, qreal blur, const QColor& color) {
  const int margin = static_cast<int>(std::ceil(blur));
  const int w = static_cast<int>(std::ceil(size.width())) + 2 * margin;
  const int h = static_cast<int>(std::ceil(size.height())) + 2 * margin;
  if (w <= 0 || h <= 0) return {};
  return blurredShape(w, h, margin, size, radius, blur, color);
}

QImage RectShadow::render(QSizeF size, qreal radius, qreal blur, const QColor& color) {
  const int margin = static_cast<int>(std::ceil(blur));
  const int w = static_cast<int>(std::ceil(size.width())) + 2 * margin;
  const int h = static_cast<int>(std::ceil(size.height())) + 2 * margin;
  if (w <= 0 || h <= 0) return {};
  // A large shape is blurred with its straight middle left out, then widened back by repeating
  // the middle column and row: the blur costs the corners' size, not the whole card's.
  const int r = std::max(0, static_cast<int>(std::lround(blur / 3.0)));
  const auto [cutX, atX] = straightCut(size.width(), margin, radius, r);
  const auto [cutY, atY] = straightCut(size.height(), margin, radius, r);
  if (cutX == 0 && cutY == 0) return blurredShape(w, h, margin, size, radius, blur, color);
  const QImage small =
      blurredShape(w - cutX, h - cutY, margin, QSizeF(size.width() - cutX, size.height() - cutY),
                   radius, blur, color);
  QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
  const auto bytes = [](int pixels) { return static_cast<size_t>(pixels) * sizeof(QRgb); };
  for (int y = 0; y < h; ++y) {
    const int from = y < atY ? y : y <= atY + cutY ? atY : y - cutY;
    if (y > atY && y <= atY + cutY) {
      std::memcpy(out.scanLine(y), out.constScanLine(atY), bytes(w));
      continue;
    }
    const QRgb* in = reinterpret_cast<const QRgb*>(small.constScanLine(from));
    QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    std::memcpy(line, in, bytes(atX));
    std::fill(line + atX, line + atX + cutX + 1, in[atX]);
    std::memcpy(line + atX + cutX + 1, in + atX + 1, bytes(w - cutX - atX - 1));
  }
  return out;
}

void RectShadow::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemVisibleHasChanged) update();
}

QSGNode* RectShadow::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  // A hidden shadow (a paper card's, an unselected segment's) is not blurred at all: the scene
  // still asks hidden items for their nodes.
  if (width() <= 0 || height() <= 0 || !window() || !isVisible()) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    dirty_ = true;
  }
  if (dirty_) {
    const QImage image = render(QSizeF(width(), height()), radius_, blur_, color_);
    node->setTexture(window()->createTextureFromImage(image));
    dirty_ = false;
  }
  const qreal margin = std::ceil(blur_);
  node->setRect(QRectF(-margin, -margin + offsetY_, width() + 2 * margin, height() + 2 * margin));
  return node;
}

}  // namespace norl
