/*
 * Keeps an icon in the system tray in step with how many things wait for the owner. Two counts
 * reach it by separate ways: setBadge() is given one from outside for the icon and the tooltip,
 * while the menu's first line reads its own from the environment that follow() was given. Until
 * follow() is called, that line keeps its starting text. The icon is drawn afresh for each badge
 * by a static function that needs no tray.
 */
#include "app/shell/TrayIcon.h"

#include <QAction>
#include <QFontMetricsF>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include <algorithm>

#include "app/design/Token.h"

namespace norl {

// The menu is held by a smart pointer because a QMenu takes only a widget as parent, and the tray
// icon does not take ownership of its context menu.
TrayIcon::TrayIcon(std::function<void()> openMain, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()) {
  line_ = menu_->addAction(countLine(0));
  // Disabled because it is only there to be read; refreshLine() changes its text later.
  line_->setEnabled(false);
  menu_->addSeparator();
  QAction* open = menu_->addAction(QStringLiteral("Open Norl"));
  open->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
  connect(open, &QAction::triggered, this, [openMain] { openMain(); });
  menu_->addSeparator();
  QAction* quit = menu_->addAction(QStringLiteral("Quit Norl"));
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  // Queued, so the quit is handled from the event loop after the menu has finished with the click.
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  // Brings the count up to date each time the menu opens, in addition to the updates from the
  // environment's signal.
  connect(menu_.get(), &QMenu::aboutToShow, this, &TrayIcon::refreshLine);

  tray_ = new QSystemTrayIcon(this);
  tray_->setIcon(QIcon(QPixmap::fromImage(icon(std::nullopt))));
  tray_->setToolTip(QStringLiteral("Norl"));
  tray_->setContextMenu(menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this,
          [openMain](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click opens the main window. The other reasons, such as the request for
            // the context menu, are ignored here.
            if (reason == QSystemTrayIcon::Trigger) openMain();
          });
  tray_->show();
}

// Defined in this file because the header only forward-declares QMenu, and deleting it needs the
// full type.
TrayIcon::~TrayIcon() = default;

void TrayIcon::follow(AppEnvironment& env) {
  env_ = &env;
  connect(&env, &AppEnvironment::derivedChanged, this, &TrayIcon::refreshLine);
  // Shows the environment's count at once, without waiting for its next change.
  refreshLine();
}

// No count, zero and a negative count all give the plain icon and the bare name. For 100 the badge
// reads "99+" while the tooltip gives the full number.
void TrayIcon::setBadge(std::optional<int> count) {
  tray_->setIcon(QIcon(QPixmap::fromImage(icon(count))));
  tray_->setToolTip(count && *count > 0 ? QStringLiteral("Norl: ") + countLine(*count)
                                        : QStringLiteral("Norl"));
}

QString TrayIcon::countLine(int count) {
  if (count == 0) return QStringLiteral("All clear");
  if (count == 1) return QStringLiteral("1 thing is your turn");
  return QString::number(count) + QStringLiteral(" things are your turn");
}

QString TrayIcon::badgeText(int count) {
  return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

// All coordinates are fractions of the size, so the symbol scales with it. The colour is taken
// from the palette at the time of the call.
QImage TrayIcon::icon(std::optional<int> count, int size) {
  const bool counted = count && *count > 0;
  // Trays draw a square icon: a wider image is scaled down until its count is unreadable.
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = QGuiApplication::palette().windowText().color();
  const qreal s = size;
  // An open tray: a box whose top edge dips in the middle.
  QPainterPath tray;
  tray.moveTo(s * 0.12, s * 0.55);
  tray.lineTo(s * 0.12, s * 0.82);
  tray.lineTo(s * 0.88, s * 0.82);
  tray.lineTo(s * 0.88, s * 0.55);
  tray.lineTo(s * 0.66, s * 0.55);
  tray.lineTo(s * 0.60, s * 0.66);
  tray.lineTo(s * 0.40, s * 0.66);
  tray.lineTo(s * 0.34, s * 0.55);
  tray.closeSubpath();
  QPainterPath back;
  back.moveTo(s * 0.12, s * 0.55);
  back.lineTo(s * 0.24, s * 0.2);
  back.lineTo(s * 0.76, s * 0.2);
  back.lineTo(s * 0.88, s * 0.55);
  p.setPen(QPen(ink, s / 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(back);
  p.drawPath(tray);
  if (counted) {
    const QString text = badgeText(*count);
    QFont font = QGuiApplication::font();
    font.setBold(true);
    // As large as the badge allows: half the icon's height, less for a wide count.
    int pixels = static_cast<int>(s * 0.55);
    font.setPixelSize(pixels);
    // Shrinks the font one pixel at a time until the text leaves 4 pixels free. At size 22 it
    // starts at 12 and the text may be 18 wide; since the loop goes on only above 7.92, it ends at
    // 7 at the latest, even if the text is still too wide.
    while (pixels > s * 0.36 && QFontMetricsF(font).horizontalAdvance(text) > s - 4) {
      font.setPixelSize(--pixels);
    }
    const QFontMetricsF metrics(font);
    const qreal height = std::min(s * 0.64, metrics.ascent() + 4);
    // Never narrower than it is high, so one digit sits in a circle, and never wider than the
    // icon; a longer text makes a pill that grows to the left.
    const qreal width = std::min(s, std::max(height, metrics.horizontalAdvance(text) + 4));
    const QRectF badge(s - width, s - height, width, height);
    p.setPen(Qt::NoPen);
    p.setBrush(T::alert().resolve({}));
    p.drawRoundedRect(badge, height / 2, height / 2);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, text);
  }
  return image;
}

void TrayIcon::refreshLine() {
  // Null before follow(), and again once the environment is destroyed, as env_ is a QPointer. The
  // line then keeps its last text.
  if (!env_) return;
  // Two conversations that need the owner and one today item give 3, shown as "3 things are your
  // turn".
  const int count =
      env_->needsYouTotal() + static_cast<int>(env_->todayItems().size());
  line_->setText(countLine(count));
}

}  // namespace norl
