#include "app/state/calendar/EventBlockLayer.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "app/design/TabularText.h"
#include "app/design/Token.h"
#include "app/state/calendar/PaintedLayerNode.h"

namespace norl {

namespace {

constexpr int kRadius = 6;
constexpr qreal kDeclinedOpacity = 0.45;
constexpr qreal kTextLeft = 9;
constexpr qreal kTextRight = 2;

// What the layer draws, copied when the scene is synchronised: the scene may be drawn on
// another thread.
struct BlockPicture {
  std::vector<EventBlock> blocks;
  double gutter = 0;
  double columnWidth = 0;
  QString selectedId;
  QString fontFamily;
  QVariantMap colors;
};

QRectF rectOf(const EventBlock& b, double gutter, double columnWidth) {
  return {gutter + b.day * columnWidth + 2 + columnWidth * b.lane / b.lanes, b.y + 1,
          std::max(columnWidth / b.lanes - 4, 10.0), b.height};
}


// The layers alive, told when an accessibility client starts or stops listening.
std::vector<EventBlockLayer*>& layers() {
  static std::vector<EventBlockLayer*> all;
  return all;
}

struct AccessibilityObserver final : QAccessible::ActivationObserver {
  void accessibilityActiveChanged(bool active) override {
    for (EventBlockLayer* layer : layers()) layer->setAccessibilityActive(active);
  }
};

AccessibilityObserver& observer() {
  static AccessibilityObserver one;
  return one;
}

// A rounded corner's disc: the fill (or, with a ring, the ring's colour with the inside left
// clear), drawn once per radius, ring and colours and blitted a quarter at each corner.
const QImage& cornerDisc(int radius, qreal ring, const QColor& outer, const QColor& inner) {
  struct Key {
    int radius;
    qreal ring;
    QRgb outer, inner;
    bool operator==(const Key&) const = default;
  };
  struct Disc {
    Key key;
    QImage image;
  };
  thread_local std::vector<Disc> cache;
  const Key key{radius, ring, outer.rgba(), inner.rgba()};
  for (const Disc& d : cache)
    if (d.key == key) return d.image;
  if (cache.size() > 64) cache.clear();
  QImage disc(2 * radius, 2 * radius, QImage::Format_ARGB32_Premultiplied);
  disc.fill(Qt::transparent);
  QPainter p(&disc);
  p.setRenderHint(QPainter::Antialiasing);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.setPen(Qt::NoPen);
  const QRectF whole(0, 0, 2 * radius, 2 * radius);
  if (ring > 0) {
    p.setBrush(outer);
    p.drawRoundedRect(whole, radius, radius);
  }
  if (radius > ring) {
    p.setBrush(inner);
    p.drawRoundedRect(whole.marginsRemoved(QMarginsF(ring, ring, ring, ring)), radius, radius);
  }
  p.end();
  cache.push_back({key, disc});
  return cache.back().image;
}

// A rounded rectangle as the scene graph draws one in software: its size rounded up to whole
// pixels, the corners blitted from a disc and the rest filled without antialiasing, so every edge
// lands on the pixel the scene's own rectangles use. `ring` > 0 draws only a ring that wide.
// `shownWidth`: the part left of it is all the clip lets through; pieces right of it are not
// drawn at all.
void paintRoundedRect(QPainter* painter, const QSizeF& size, int radius, const QColor& fill,
                      qreal ring = 0, const QColor& ringColor = {},
                      qreal shownWidth = std::numeric_limits<qreal>::infinity()) {
  const qreal w = std::ceil(size.width());
  const qreal h = std::ceil(size.height());
  const int r = static_cast<int>(std::floor(std::min(std::min(w, h) * 0.5, qreal(radius))));
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, false);
  if (ring > 0) {
    const qreal across = std::min(ring, w * 0.5);
    const qreal down = std::min(ring, h * 0.5);
    const auto edge = [&](QPointF a, QPointF b) {
      const QRectF rect(a, b);
      if (rect.isValid()) painter->fillRect(rect, ringColor);
    };
    if (across > r) {
      edge({qreal(r), 0}, {w - r, qreal(r)});
      edge({across, qreal(r)}, {w - across, down});
      edge({qreal(r), h - r}, {w - r, h});
      edge({across, h - down}, {w - across, h - r});
    } else {
      edge({qreal(r), 0}, {w - r, down});
      edge({qreal(r), h - down}, {w - r, h});
    }
    edge({0, qreal(r)}, {across, h - r});
    edge({w - across, qreal(r)}, {w, h - r});
  }
  if (r > 0) {
    const QImage& disc = cornerDisc(r, ring, ringColor, fill);
    if (2 * r >= w && 2 * r >= h) {
      painter->drawImage(QRectF(0, 0, w, h), disc, disc.rect());
    } else {
      const auto corner = [&](qreal x, qreal y, int sx, int sy) {
        if (x < shownWidth) painter->drawImage(QRectF(x, y, r, r), disc, QRectF(sx, sy, r, r));
      };
      corner(0, 0, 0, 0);
      corner(w - r, 0, r, 0);
      corner(0, h - r, 0, r);
      corner(w - r, h - r, r, r);
    }
  }
  if (fill.alpha() > 0) {
    const QRectF inside = QRectF(0, 0, w, h).marginsRemoved(QMarginsF(ring, ring, ring, ring));
    const qreal in = std::max(0.0, r - ring);
    if (in > 0) {
      const auto part = [&](QPointF a, QPointF b) {
        if (a.x() < shownWidth) painter->fillRect(QRectF(a, b), fill);
      };
      part(QPointF(inside.x() + in, inside.y()), QPointF(inside.right() - in, inside.bottom()));
      part(QPointF(inside.x(), inside.y() + in), QPointF(inside.x() + in, inside.bottom() - in));
      part(QPointF(inside.right() - in, inside.y() + in),
           QPointF(inside.right(), inside.bottom() - in));
    } else {
      painter->fillRect(inside.isValid() ? inside : QRectF(), fill);
    }
  }
  painter->restore();
}

// The title as the scene's text items lay a wrapped, elided text out: wrapped at words (or
// anywhere), at most `lines` lines, the last of them broken anywhere; when text is left over,
// the last line shown is replaced by the start of that line elided to the width. Narrow blocks
// depend on the details (an elided line may come out empty), so they are kept.
struct TitleLayout {
  QTextLayout text;
  std::unique_ptr<QTextLayout> elided;  // the last line, elided, laid out on its own
  // Or the last line's start drawn from `text`'s own glyphs, followed by an ellipsis.
  QList<QGlyphRun> elidedRuns;
  bool elidedEmpty = false;  // or nothing at all
  int lines = 0;             // of `text`, the elided one included
  qreal height = 0;
  [[nodiscard]] bool isElided() const { return elided || !elidedRuns.isEmpty() || elidedEmpty; }
};

// How far the characters [a, b) of a laid-out text reach, summed over its lines.
qreal span(const QTextLayout& layout, int a, int b) {
  qreal width = 0;
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    const int start = std::max(a, line.textStart());
    const int end = std::min(b, line.textStart() + line.textLength());
    if (start < end) width += line.cursorToX(end) - line.cursorToX(start);
  }
  return width;
}

// The width of the ellipsis in `font`, measured once a font.
qreal ellipsisWidth(const QFont& font, const QTextOption& option) {
  thread_local QHash<QString, qreal> widths;
  const QString key = font.key();
  if (const auto found = widths.constFind(key); found != widths.cend()) return *found;
  if (widths.size() > 64) widths.clear();
  QTextLayout mark(QString(QChar(0x2026)), font);
  mark.setTextOption(option);
  mark.beginLayout();
  const qreal width = mark.createLine().naturalTextWidth();
  mark.endLayout();
  return *widths.insert(key, width);
}

// An elided line: the characters [from, from + count) of the text, then an ellipsis when
// `mark` is set.
struct Elision {
  int from = 0;
  int count = 0;
  bool mark = false;
  [[nodiscard]] QString shown(const QString& text) const {
    return mark ? text.mid(from, count) + QChar(0x2026) : text.mid(from, count);
  }
};

// What eliding the characters [from, from + count) of `text` to `width` gives: when the rest of
// the text fits or at most one character is asked for, the rest (nothing for none). `layout`
// holds the whole text in its lines.
Elision elide(const QTextLayout& layout, const QString& text, const QFont& font,
              const QTextOption& option, int from, int count, qreal width) {
  const int n = static_cast<int>(text.size());
  const int to = count >= 0 && count <= n - from ? from + count : n;
  if (to - from <= 1 || span(layout, from, n) <= width)
    return {from, to == from ? 0 : n - from, false};
  const qreal available = width - ellipsisWidth(font, option);
  if (available < 0) return {from, 0, false};
  // Where each character of [from, to] starts, counted from `from` across the lines.
  std::vector<qreal> x(static_cast<size_t>(to - from + 1), 0);
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    const int start = std::max(from, line.textStart());
    const int end = std::min(to, line.textStart() + line.textLength());
    if (start >= end) continue;
    const qreal left = line.cursorToX(start);
    for (int p = start + 1; p <= end; ++p)
      x[static_cast<size_t>(p - from)] = x[static_cast<size_t>(start - from)] + line.cursorToX(p) - left;
  }
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qreal used = 0;
  int pos = from;
  int next = from;
  do {
    pos = next;
    graphemes.setPosition(pos);
    next = static_cast<int>(graphemes.toNextBoundary());
    if (next < 0) next = n;
    used += next <= to ? x[static_cast<size_t>(next - from)] - x[static_cast<size_t>(pos - from)]
                       : span(layout, pos, next);
  } while (next < to && used < available);
  return {from, pos - from, true};
}

// How an ellipsis sits after one character in one font: where it starts (the character's
// advance, kerned against the ellipsis), its glyphs there, and where it ends.
struct MarkAfter {
  qreal x = 0;
  qreal end = 0;
  QList<QGlyphRun> runs;
};

const MarkAfter& markAfter(const QFont& font, const QTextOption& option, QChar c) {
  struct FontMarks {
    QFont font;
    QHash<char16_t, MarkAfter> marks;
  };
  thread_local std::vector<std::unique_ptr<FontMarks>> fonts;
  FontMarks* in = nullptr;
  for (const auto& f : fonts)
    if (f->font == font) in = f.get();
  if (!in) {
    if (fonts.size() > 8) fonts.clear();
    fonts.push_back(std::make_unique<FontMarks>(FontMarks{font, {}}));
    in = fonts.back().get();
  }
  if (const auto found = in->marks.constFind(c.unicode()); found != in->marks.cend()) return *found;
  QTextLayout pair(QString(c) + QChar(0x2026), font);
  pair.setTextOption(option);
  pair.setCacheEnabled(true);
  pair.beginLayout();
  const QTextLine line = pair.createLine();
  pair.endLayout();
  const MarkAfter mark{line.cursorToX(1), line.cursorToX(2), pair.glyphRuns(1, 1)};
  return *in->marks.insert(c.unicode(), mark);
}

// The elided line drawn from the glyphs the title was shaped into, with no second shaping:
// for plain text whose every character is one glyph of the title's own face, the line's start
// lies exactly as it would on a line of its own, and the ellipsis follows where shaping the
// shortened line would put it. False when the text is not that plain or the line comes near the
// width, where laying the line out on its own decides.
bool elideFromGlyphs(TitleLayout& out, const QString& text, const QFont& font,
                     const QTextOption& option, const Elision& cut, const QTextLine& last,
                     qreal width) {
  if (!cut.mark || cut.count <= 0 || cut.from != last.textStart() ||
      cut.from + cut.count > last.textStart() + last.textLength())
    return false;
  for (const QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() >= 0x300) return false;
  const QList<QGlyphRun> runs = out.text.glyphRuns(cut.from, cut.count);
  if (runs.size() != 1 || runs[0].isRightToLeft() || runs[0].glyphIndexes().size() != cut.count)
    return false;
  const int lastChar = cut.from + cut.count - 1;
  const MarkAfter& mark = markAfter(font, option, text.at(lastChar));
  if (mark.runs.size() != 1 || mark.runs[0].rawFont() != runs[0].rawFont()) return false;
  const qreal left = last.cursorToX(cut.from);
  const qreal markX = last.cursorToX(lastChar) - left + mark.x;
  if (markX + (mark.end - mark.x) + 1 > width) return false;
  QGlyphRun start = runs[0];
  QList<QPointF> positions = start.positions();
  for (QPointF& p : positions) p.rx() -= left;
  start.setPositions(positions);
  QGlyphRun ellipsis = mark.runs[0];
  positions = ellipsis.positions();
  for (QPointF& p : positions) p += QPointF(markX - mark.x, last.y());
  ellipsis.setPositions(positions);
  out.elidedRuns = {start, ellipsis};
  return true;
}

void layOutTitle(TitleLayout& out, const QString& title, const QFont& font, qreal width,
                 int lines) {
  QString text = title;
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  const QFontMetricsF metrics(font);
  if (width <= 0) {
    out.height = std::ceil(metrics.height());
    return;
  }
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setUseDesignMetrics(true);
  QTextOption lastLine = option;
  lastLine.setWrapMode(QTextOption::WrapAnywhere);
  out.text.setText(text);
  out.text.setFont(font);
  out.text.setTextOption(option);
  // Its glyphs are kept past endLayout(): measuring and drawing it would shape it again.
  out.text.setCacheEnabled(true);
  out.text.beginLayout();
  const int most = std::max(1, lines);
  const int n = static_cast<int>(text.size());
  qreal height = 0;
  int elideFrom = -1;
  int elideCount = 0;
  for (int count = 1;; ++count) {
    QTextLine line = out.text.createLine();
    if (!line.isValid()) break;
    if (count == most) out.text.setTextOption(lastLine);
    line.setLineWidth(width);
    if (count == most) out.text.setTextOption(option);
    line.setPosition(QPointF(0, height));
    out.lines = count;
    const int end = line.textStart() + line.textLength();
    if (end >= n) {
      if (count == 1 && line.naturalTextWidth() > width) {
        elideFrom = line.textStart();
        elideCount = line.textLength();
      }
      height += line.height();
      break;
    }
    if (count == most) {
      // With a line break the line ends there; wrapped, the count also takes the next line,
      // which is not laid out yet and counts as one character less.
      const bool wrapped = text.at(end - 1) != QChar::LineSeparator;
      elideFrom = line.textStart();
      elideCount = wrapped ? line.textLength() - 1 : line.textLength();
      height += line.height();
      break;
    }
    height += line.height();
  }
  const bool fits = elideCount >= 0 && elideCount <= n - elideFrom;
  if (elideFrom >= 0 && (fits ? elideCount : n - elideFrom) > 1)
    // The rest of the text on lines of its own, never drawn, so eliding can measure all of it.
    for (QTextLine rest = out.text.createLine(); rest.isValid(); rest = out.text.createLine())
      rest.setLineWidth(std::numeric_limits<float>::max());
  out.text.endLayout();
  out.height = height;
  if (elideFrom < 0) return;
  const QTextLine last = out.text.lineAt(out.lines - 1);
  const Elision cut = elide(out.text, text, font, option, elideFrom, elideCount, width);
  // Nothing fits: the line stays empty.
  if (cut.count == 0 && !cut.mark) {
    out.elidedEmpty = true;
    return;
  }
  if (elideFromGlyphs(out, text, font, option, cut, last, width)) return;
  out.elided = std::make_unique<QTextLayout>(cut.shown(text), font);
  out.elided->setTextOption(option);
  out.elided->setCacheEnabled(true);
  out.elided->beginLayout();
  QTextLine line = out.elided->createLine();
  line.setLineWidth(width);
  line.setPosition(QPointF(0, last.y()));
  out.elided->endLayout();
}

void drawLayout(QPainter* painter, const QTextLayout& layout, int lines, const QColor& color) {
  painter->setPen(color);
  for (int i = 0; i < std::min(lines, layout.lineCount()); ++i)
    layout.lineAt(i).draw(painter, QPointF(0, 0));
}

}  // namespace

std::vector<int> readingOrder(const std::vector<EventBlock>& blocks, bool rightToLeft) {
  std::vector<int> rows(blocks.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
  const int side = rightToLeft ? -1 : 1;
  // A lane's left edge as a fraction of its column, so lanes of days with different lane
  // counts compare by where they are drawn.
  const auto left = [](const EventBlock& b) { return double(b.lane) / std::max(b.lanes, 1); };
  std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
    const EventBlock& x = blocks[static_cast<size_t>(a)];
    const EventBlock& y = blocks[static_cast<size_t>(b)];
    if (x.day != y.day) return side * x.day < side * y.day;
    if (x.y != y.y) return x.y < y.y;
    return side * left(x) < side * left(y);
  });
  return rows;
}

EventBlockLayer::EventBlockLayer(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  setAcceptHoverEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton | Qt::RightButton);
  if (layers().empty()) QAccessible::installActivationObserver(&observer());
  layers().push_back(this);
  accessibilityActive_ = QAccessible::isActive();
}

EventBlockLayer::~EventBlockLayer() {
  std::erase(layers(), this);
  if (layers().empty()) QAccessible::removeActivationObserver(&observer());
}

void EventBlockLayer::setAccessibilityActive(bool active) {
  if (active == accessibilityActive_) return;
  accessibilityActive_ = active;
  Q_EMIT accessibilityActiveChanged();
}

void EventBlockLayer::setRightToLeft(bool rightToLeft) {
  if (rightToLeft == rightToLeft_) return;
  rightToLeft_ = rightToLeft;
  Q_EMIT rightToLeftChanged();
}

int EventBlockLayer::nextInReadingOrder(int row, int step) const {
  if (!blocks_ || blocks_->blocks().empty()) return -1;
  const std::vector<int> order = readingOrder(blocks_->blocks(), rightToLeft_);
  const int n = static_cast<int>(order.size());
  const auto at = std::find(order.begin(), order.end(), row);
  if (at == order.end()) return step > 0 ? order.front() : order.back();
  const auto next = static_cast<int>(at - order.begin()) + (step > 0 ? 1 : -1);
  return next >= 0 && next < n ? order[static_cast<size_t>(next)] : -1;
}

int EventBlockLayer::rowOf(const QString& id) const {
  if (!blocks_) return -1;
  for (const int row : readingOrder(blocks_->blocks(), rightToLeft_))
    if (blocks_->blocks()[static_cast<size_t>(row)].id == id) return row;
  return -1;
}

QString EventBlockLayer::blockId(int row) const {
  if (!blocks_ || row < 0 || row >= static_cast<int>(blocks_->blocks().size())) return {};
  return blocks_->blocks()[static_cast<size_t>(row)].id;
}

void EventBlockLayer::activate(int row) {
  if (!blocks_ || row < 0 || row >= static_cast<int>(blocks_->blocks().size())) return;
  const EventBlock& b = blocks_->blocks()[static_cast<size_t>(row)];
  Q_EMIT tapped(b.id, b.hasJoin, false);
}

void EventBlockLayer::setBlocks(WeekBlocks* blocks) {
  if (blocks == blocks_) return;
  if (blocks_) disconnect(blocks_, nullptr, this, nullptr);
  blocks_ = blocks;
  if (blocks_) connect(blocks_, &QAbstractItemModel::modelReset, this, &EventBlockLayer::blocksReset);
  Q_EMIT blocksChanged();
  blocksReset();
}

void EventBlockLayer::setGutter(double gutter) {
  if (gutter == gutter_) return;
  gutter_ = gutter;
  Q_EMIT geometryChanged();
  layoutChanged();
}

void EventBlockLayer::setColumnWidth(double width) {
  if (width == columnWidth_) return;
  columnWidth_ = width;
  Q_EMIT geometryChanged();
  layoutChanged();
}

void EventBlockLayer::setSelectedId(const QString& id) {
  if (id == selectedId_) return;
  selectedId_ = id;
  Q_EMIT selectedIdChanged();
  updateSelected();
  update();
}

void EventBlockLayer::setFontFamily(const QString& family) {
  if (family == fontFamily_) return;
  fontFamily_ = family;
  Q_EMIT fontFamilyChanged();
  update();
}

void EventBlockLayer::setColors(const QVariantMap& colors) {
  if (colors == colors_) return;
  colors_ = colors;
  Q_EMIT colorsChanged();
  update();
}

QColor EventBlockLayer::color(const QString& name) const {
  return colors_.value(name).value<QColor>();
}

void EventBlockLayer::blocksReset() {
  pressed_ = -1;
  hovered_ = -1;
  Q_EMIT hoveredChanged();
  updateSelected();
  update();
}

void EventBlockLayer::layoutChanged() {
  if (hovered_ >= 0) Q_EMIT hoveredChanged();
  updateSelected();
  update();
}

QRectF EventBlockLayer::blockRect(int row) const {
  if (!blocks_ || row < 0 || row >= static_cast<int>(blocks_->blocks().size())) return {};
  return rectOf(blocks_->blocks()[static_cast<size_t>(row)], gutter_, columnWidth_);
}

QVariantList EventBlockLayer::rectsOf(const QString& id) const {
  QVariantList out;
  if (!blocks_) return out;
  const auto& all = blocks_->blocks();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].id == id) out.push_back(blockRect(static_cast<int>(i)));
  return out;
}

int EventBlockLayer::blockAt(QPointF point) const {
  if (!blocks_) return -1;
  // Later blocks are drawn over earlier ones.
  for (int i = static_cast<int>(blocks_->blocks().size()) - 1; i >= 0; --i) {
    const QRectF r = blockRect(i);
    if (point.x() >= r.left() && point.x() <= r.right() && point.y() >= r.top() &&
        point.y() <= r.bottom())
      return i;
  }
  return -1;
}

QString EventBlockLayer::hoveredId() const {
  if (!blocks_ || hovered_ < 0) return {};
  return blocks_->blocks()[static_cast<size_t>(hovered_)].id;
}

QString EventBlockLayer::hoveredTitle() const {
  if (!blocks_ || hovered_ < 0) return {};
  return blocks_->blocks()[static_cast<size_t>(hovered_)].title;
}

QRectF EventBlockLayer::hoveredRect() const {
  return blockRect(hovered_);
}

void EventBlockLayer::setHovered(int row) {
  if (row == hovered_) return;
  hovered_ = row;
  Q_EMIT hoveredChanged();
}

void EventBlockLayer::updateSelected() {
  QRectF rect;
  double order = -1;
  if (blocks_ && !selectedId_.isEmpty()) {
    const auto& all = blocks_->blocks();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].id == selectedId_ && (order < 0 || all[i].order < order)) {
        order = all[i].order;
        rect = blockRect(static_cast<int>(i));
      }
  }
  if (rect == selectedRect_ && order == selectedOrder_) return;
  selectedRect_ = rect;
  selectedOrder_ = order;
  Q_EMIT selectedChanged();
}

void EventBlockLayer::hoverEnterEvent(QHoverEvent* event) {
  setHovered(blockAt(event->position()));
}

void EventBlockLayer::hoverMoveEvent(QHoverEvent* event) {
  setHovered(blockAt(event->position()));
}

void EventBlockLayer::hoverLeaveEvent(QHoverEvent*) {
  setHovered(-1);
}

void EventBlockLayer::mousePressEvent(QMouseEvent* event) {
  const int row = blockAt(event->position());
  // Outside every block the press goes on to the grid below.
  if (row < 0 || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton)) {
    event->ignore();
    return;
  }
  pressed_ = row;
  pressedButton_ = event->button();
  pressedAt_ = event->scenePosition();
  pressedTime_ = event->timestamp();
  dragged_ = false;
  event->accept();
}

void EventBlockLayer::mouseMoveEvent(QMouseEvent* event) {
  if (pressed_ < 0) return;
  if ((event->scenePosition() - pressedAt_).manhattanLength() >
      QGuiApplication::styleHints()->startDragDistance())
    dragged_ = true;
}

void EventBlockLayer::mouseReleaseEvent(QMouseEvent* event) {
  if (pressed_ < 0 || event->button() != pressedButton_) return;
  const int row = pressed_;
  pressed_ = -1;
  // A tap: released where it went down, before it became a long press.
  const bool held = event->timestamp() - pressedTime_ >=
                    static_cast<quint64>(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  if (dragged_ || held || !blocks_ || row >= static_cast<int>(blocks_->blocks().size())) return;
  const EventBlock& b = blocks_->blocks()[static_cast<size_t>(row)];
  Q_EMIT tapped(b.id, b.hasJoin, pressedButton_ == Qt::RightButton);
}

void EventBlockLayer::mouseDoubleClickEvent(QMouseEvent* event) {
  // A second click on a block is a tap of its own, never the grid's double click.
  if (blockAt(event->position()) < 0) event->ignore();
}

void EventBlockLayer::mouseUngrabEvent() {
  pressed_ = -1;
}

namespace {

void paintBlocks(QPainter* painter, const BlockPicture& picture, const QRectF& exposed) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::TextAntialiasing);
  QFont title;
  title.setFamily(picture.fontFamily);
  title.setPixelSize(12);
  title.setWeight(QFont::Medium);
  QFont time = F::time();
  time.setFamily(picture.fontFamily);
  time.setPixelSize(11);
  const qreal timeHeight = QFontMetricsF(time).height();
  const QTransform base = painter->transform();
  const auto color = [&](const QString& name) { return picture.colors.value(name).value<QColor>(); };
  // The colours every block uses, each read out of the map once.
  const QColor agent = color(QStringLiteral("agent"));
  const QColor agentSoft = color(QStringLiteral("agentSoft"));
  const QColor personalSoft = color(QStringLiteral("personalSoft"));
  const QColor icloudSoft = color(QStringLiteral("icloudSoft"));
  const QColor workSoft = color(QStringLiteral("workSoft"));
  const QColor work = color(QStringLiteral("work"));
  const QColor text = color(QStringLiteral("text"));
  const QColor secondText = color(QStringLiteral("secondText"));
  const QColor accent = color(QStringLiteral("accent"));
  // A calendar colour's bar, looked up once for each colour met.
  QHash<QString, QColor> bars;
  const auto barOf = [&](const QString& name) {
    auto found = bars.constFind(name);
    if (found == bars.cend())
      found = bars.insert(name, picture.colors.contains(name) ? color(name) : work);
    return *found;
  };
  TabularText::Pictures pictures;
  for (const EventBlock& b : picture.blocks) {
    const QRectF at = rectOf(b, picture.gutter, picture.columnWidth);
    if (!at.intersects(exposed)) continue;
    // Each part is clipped to the block's bounds as the scene clips a clipping item: its size
    // rounded, placed at its rounded position on the device.
    const QPointF origin = base.map(at.topLeft());
    const QSizeF size = base.mapRect(QRectF(QPointF(), at.size())).size();
    const QRect clip(qRound(origin.x()), qRound(origin.y()), qRound(size.width()),
                     qRound(size.height()));
    const QTransform local = QTransform::fromTranslate(at.x(), at.y()) * base;
    painter->save();
    painter->setOpacity(b.declined ? kDeclinedOpacity : 1);
    painter->setTransform(QTransform());
    painter->setClipRect(clip, Qt::IntersectClip);
    painter->setTransform(local);
    const QColor bar = b.held ? agent : barOf(b.color);
    const QColor fill = b.held                                 ? agentSoft
                        : b.color == QLatin1String("personal") ? personalSoft
                        : b.color == QLatin1String("icloud")   ? icloudSoft
                                                               : workSoft;
    paintRoundedRect(painter, at.size(), kRadius, fill);
    // The bar: the left three pixels of a narrow rounded rectangle, so it keeps the block's
    // rounded corners.
    painter->save();
    painter->setTransform(QTransform());
    painter->setClipRect(QRect(clip.x(), clip.y(), qRound(3 * base.m11()), clip.height()),
                         Qt::IntersectClip);
    painter->setTransform(local);
    paintRoundedRect(painter, QSizeF(12, at.height()), kRadius, bar, 0, {}, 3);
    painter->restore();

    const qreal textWidth = at.width() - kTextLeft - kTextRight;
    TitleLayout layout;
    layOutTitle(layout, b.title, title, textWidth, b.titleLines);
    painter->save();
    painter->translate(kTextLeft, b.topPadding);
    drawLayout(painter, layout.text, layout.isElided() ? layout.lines - 1 : layout.lines, text);
    if (layout.elided) drawLayout(painter, *layout.elided, 1, text);
    for (const QGlyphRun& run : layout.elidedRuns) painter->drawGlyphRun(QPointF(0, 0), run);
    painter->restore();

    if (!b.secondLine.isEmpty()) {
      // Drawn as its own painted item draws it: into a picture of its rounded size, placed at
      // its position.
      const qreal lineY = b.topPadding + layout.height + 1;
      const qreal natural = TabularText::layout(time, b.secondLine).width;
      const QSize size(qRound(std::min(natural, textWidth)), qRound(timeHeight));
      pictures.draw(painter, QPointF(kTextLeft, lineY), size, time, b.secondLine, secondText,
                    timeHeight);
    }
    if (b.held) {
      // The dashed outline, drawn inside the bounds.
      const qreal stroke = 1;
      const qreal inset = stroke / 2;
      const qreal r = std::max(0.0, std::min({kRadius - inset, (at.width() - stroke) / 2,
                                              (at.height() - stroke) / 2}));
      const qreal w = at.width();
      const qreal h = at.height();
      QPainterPath path;
      path.moveTo(inset + r, inset);
      path.lineTo(w - inset - r, inset);
      path.arcTo(QRectF(w - inset - 2 * r, inset, 2 * r, 2 * r), 90, -90);
      path.lineTo(w - inset, h - inset - r);
      path.arcTo(QRectF(w - inset - 2 * r, h - inset - 2 * r, 2 * r, 2 * r), 0, -90);
      path.lineTo(inset + r, h - inset);
      path.arcTo(QRectF(inset, h - inset - 2 * r, 2 * r, 2 * r), 270, -90);
      path.lineTo(inset, inset + r);
      path.arcTo(QRectF(inset, inset, 2 * r, 2 * r), 180, -90);
      QPen pen(agent, stroke);
      pen.setCapStyle(Qt::SquareCap);
      pen.setJoinStyle(Qt::BevelJoin);
      pen.setDashPattern({4 / stroke, 3 / stroke});
      painter->setPen(pen);
      painter->setBrush(Qt::NoBrush);
      painter->drawPath(path);
    }
    if (!picture.selectedId.isEmpty() && b.id == picture.selectedId)
      paintRoundedRect(painter, at.size(), kRadius, Qt::transparent, 1.5, accent);
    painter->restore();
  }
}


}  // namespace

QSGNode* EventBlockLayer::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto picture = std::make_shared<BlockPicture>();
  if (blocks_) picture->blocks = blocks_->blocks();
  picture->gutter = gutter_;
  picture->columnWidth = columnWidth_;
  picture->selectedId = selectedId_;
  picture->fontFamily = fontFamily_;
  picture->colors = colors_;
  return updatePaintedLayerNode(this, old, [picture](QPainter* painter, const QRectF& exposed) {
    paintBlocks(painter, *picture, exposed);
  });
}

}  // namespace norl
