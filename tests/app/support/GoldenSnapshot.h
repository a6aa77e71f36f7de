#pragma once

// Golden pictures of the snapshot scenes: render one scene in-process at the tests' fixed present
// and compare it with tests/app/golden/NAME.png, channel by channel within a tolerance. When they
// differ, the actual picture and a difference map are written under the build folder
// (tests/app/snapshot-actual) to look at.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include "core/util/Clock.h"

class QQmlEngine;

namespace norl::golden {

// Wednesday 25 November 2026, 10:00 in Berlin: the scenes show Monday 23 November, 09:18.
[[nodiscard]] Date testPresent();
// The engine every in-process rendering of this test binary shares.
[[nodiscard]] QQmlEngine& engine();
// The scene's picture at the tests' present; a null image when it failed (the reason in error).
[[nodiscard]] QImage render(const QString& scene, QString* error = nullptr);

struct Tolerance {
  int channel = 8;              // largest difference of one colour channel that still matches
  double pixelFraction = 0.001;  // share of pixels allowed past it
};

// The golden's path; it may not exist yet.
[[nodiscard]] QString goldenPath(const QString& scene);
// Compares a picture with the scene's golden and writes the actual picture when they differ.
[[nodiscard]] ::testing::AssertionResult matches(const QString& scene, const QImage& actual,
                                                 Tolerance tolerance = {});
// Renders the scene and compares it with its golden.
[[nodiscard]] ::testing::AssertionResult matchesGolden(const QString& scene,
                                                       Tolerance tolerance = {});

}  // namespace norl::golden
