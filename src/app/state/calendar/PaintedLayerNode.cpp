/*
 * Gives an item a scene node that runs its painting function, by one of two routes. On the
 * software backend a PainterNode keeps the function and calls it whenever the scene is drawn; on
 * others the function runs once per update into an image that becomes a texture. The caller passes
 * back the node it got last time, which is reused.
 */
#include "app/state/calendar/PaintedLayerNode.h"

#include <QImage>
#include <QQuickWindow>
#include <QRegion>
#include <QSGImageNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>

#include <utility>

namespace norl {

namespace {

class PainterNode final : public QSGRenderNode {
 public:
  explicit PainterNode(QQuickWindow* window) : window_(window) {}
  LayerPaint paint;
  QRectF bounds;

  void render(const RenderState* state) override {
    auto* painter = static_cast<QPainter*>(window_->rendererInterface()->getResource(
        window_, QSGRendererInterface::PainterResource));
    if (!painter || !paint) return;
    const QRegion* clip = state->clipRegion();
    // Replaces whatever clip the painter holds; an empty or absent region means no clipping.
    if (clip && !clip->isEmpty()) painter->setClipRegion(*clip, Qt::ReplaceClip);
    const QTransform transform = matrix()->toTransform();
    painter->setTransform(transform);
    painter->setOpacity(inheritedOpacity());
    QRectF exposed = bounds;
    // The clip is mapped back into item coordinates: for an item shifted 100 to the right, a clip
    // starting at 150 exposes it from 50 on.
    if (clip && !clip->isEmpty())
      exposed = transform.inverted().mapRect(QRectF(clip->boundingRect())).intersected(bounds);
    paint(painter, exposed);
  }
  // The software renderer saves and restores its painter around render, so nothing needs
  // reporting.
  [[nodiscard]] StateFlags changedStates() const override { return {}; }
  // Promises that nothing is painted outside rect(), so the painting function must keep within the
  // bounds.
  [[nodiscard]] RenderingFlags flags() const override { return BoundedRectRendering; }
  [[nodiscard]] QRectF rect() const override { return bounds; }

 private:
  QQuickWindow* window_;
};

}  // namespace

QSGNode* updatePaintedLayerNode(QQuickItem* item, QSGNode* old, LayerPaint paint) {
  QQuickWindow* win = item->window();
  const QRectF bounds(0, 0, item->width(), item->height());
  if (!win || bounds.isEmpty()) {
    // The old node is the item's to delete once it returns another or none.
    delete old;
    return nullptr;
  }
  if (win->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
    // The cast relies on `old` coming from this function under the same backend.
    auto* node = static_cast<PainterNode*>(old);
    if (!node) node = new PainterNode(win);
    node->paint = std::move(paint);
    node->bounds = bounds;
    // The scene graph cannot see these plain fields change and must be told to redraw.
    node->markDirty(QSGNode::DirtyMaterial);
    return node;
  }
  // Elsewhere the layer is drawn into a picture at the screen's pixel density.
  auto* node = static_cast<QSGImageNode*>(old);
  if (!node) {
    node = win->createImageNode();
    // Each update brings a new texture; owning it lets the node delete the one it replaces.
    node->setOwnsTexture(true);
  }
  const qreal ratio = win->effectiveDevicePixelRatio();
  QImage image((bounds.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is read.
    QPainter painter(&image);
    paint(&painter, bounds);
  }
  node->setTexture(win->createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel));
  node->setRect(bounds);
  node->setFiltering(QSGTexture::Linear);
  return node;
}

}  // namespace norl
