#pragma once

// The scene node of an item that paints many small things itself. With the software scene graph
// it paints straight into the window with the window's painter, as the scene's own items are
// drawn, so text and edges blend with what lies below exactly as theirs do; with other backends
// it paints one picture at the window's pixel density.

#include <QPainter>
#include <QQuickItem>
#include <QRectF>
#include <QSGNode>

#include <functional>

namespace norl {

// Paints what lies within `exposed` (item coordinates) with `painter`, whose transform maps the
// item's coordinates to the device.
using LayerPaint = std::function<void(QPainter* painter, const QRectF& exposed)>;

// What an item's updatePaintNode returns: `old` reused or replaced, painting with `paint` (which
// must hold copies of what it draws: the scene may be drawn on another thread).
[[nodiscard]] QSGNode* updatePaintedLayerNode(QQuickItem* item, QSGNode* old, LayerPaint paint);

}  // namespace norl
