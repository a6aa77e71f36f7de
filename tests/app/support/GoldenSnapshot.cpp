/*
 * Renders a named scene in-process and compares the picture with its stored golden, pixel by
 * pixel. matchesGolden() goes through render(), which draws the scene with the shared engine and a
 * clock fixed at testPresent(), then hands the picture to matches(). Files are written only by
 * matches(), once a golden has loaded and the pictures differ in size or past the tolerance.
 */
#include "app/support/GoldenSnapshot.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QTimeZone>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <memory>

#include "app/design/DesignSystem.h"
#include "app/shell/SnapshotRenderer.h"

// The QML module is linked statically into the test binary.
Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl::golden {

// Berlin is at UTC+1 on that day, so this is 09:00 UTC whatever zone the machine is set to.
Date testPresent() {
  const QDateTime t(QDate(2026, 11, 25), QTime(10, 0), QTimeZone("Europe/Berlin"));
  return dateFromSeconds(static_cast<double>(t.toSecsSinceEpoch()));
}

// Built at the first call and never deleted, so no static destructor takes QML down after the
// application object is gone.
QQmlEngine& engine() {
  static QQmlEngine* shared = [] {
    auto* e = new QQmlEngine;  // lives as long as the test binary's application
    DesignSystem::install(*e);
    return e;
  }();
  return *shared;
}

QImage render(const QString& name, QString* error) {
  const auto* scene = SnapshotRenderer::scene(name);
  if (!scene) {
    if (error) *error = QStringLiteral("no scene ") + name;
    return {};
  }
  FixedClock clock(testPresent());
  return SnapshotRenderer::render(*scene, SnapshotRenderer::frozenNow(clock.now()), engine(),
                                  clock, error);
}

QString goldenPath(const QString& scene) {
  return QStringLiteral(NORL_SOURCE_DIR "/tests/app/golden/") + scene + QStringLiteral(".png");
}

::testing::AssertionResult matches(const QString& scene, const QImage& actualImage,
                                   Tolerance tolerance) {
  // Both pictures become 32-bit RGB, so scan lines can be read as QRgb and alpha plays no part. A
  // golden that does not load gives a null image and fails below, before the actual picture is
  // saved.
  const QImage golden = QImage(goldenPath(scene)).convertToFormat(QImage::Format_RGB32);
  if (golden.isNull())
    return ::testing::AssertionFailure() << "no golden at " << goldenPath(scene).toStdString();
  const QImage actual = actualImage.convertToFormat(QImage::Format_RGB32);
  const QString outDir = QStringLiteral(NORL_BINARY_DIR "/tests/app/snapshot-actual");
  auto keep = [&](const QImage& diff) {
    QDir().mkpath(outDir);
    actual.save(outDir + QLatin1Char('/') + scene + QStringLiteral(".png"));
    if (!diff.isNull()) diff.save(outDir + QLatin1Char('/') + scene + QStringLiteral("-diff.png"));
  };
  // A null actual picture ends here too. Past this check both sizes are equal and non-zero, which
  // the loops and the division rely on.
  if (actual.size() != golden.size()) {
    keep({});
    return ::testing::AssertionFailure()
           << scene.toStdString() << ": size " << actual.width() << "x" << actual.height()
           << ", golden " << golden.width() << "x" << golden.height();
  }
  QImage diff(actual.size(), QImage::Format_RGB32);
  diff.fill(Qt::black);
  qint64 off = 0;
  int worst = 0;
  for (int y = 0; y < actual.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const auto* g = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      // The worst single channel counts, not the sum: at tolerance 8, differences of 8, 8 and 8
      // match, while 9, 0 and 0 do not.
      const int delta = std::max({std::abs(qRed(a[x]) - qRed(g[x])),
                                  std::abs(qGreen(a[x]) - qGreen(g[x])),
                                  std::abs(qBlue(a[x]) - qBlue(g[x]))});
      worst = std::max(worst, delta);
      if (delta > tolerance.channel) {
        ++off;
        d[x] = qRgb(255, 0, 0);
      }
    }
  }
  // For 1000 by 500 pixels and a fraction of 0.001, 500 pixels off pass and 501 fail.
  const double share = static_cast<double>(off) / (actual.width() * actual.height());
  if (share <= tolerance.pixelFraction) return ::testing::AssertionSuccess();
  keep(diff);
  return ::testing::AssertionFailure()
         << scene.toStdString() << ": " << off << " pixels differ by more than "
         << tolerance.channel << " (largest " << worst << "); actual picture in "
         << outDir.toStdString();
}

::testing::AssertionResult matchesGolden(const QString& scene, Tolerance tolerance) {
  QString error;
  const QImage image = render(scene, &error);
  // Checked first so the failure carries the renderer's reason, not a size mismatch.
  if (image.isNull())
    return ::testing::AssertionFailure() << scene.toStdString() << ": " << error.toStdString();
  return matches(scene, image, tolerance);
}

}  // namespace norl::golden
