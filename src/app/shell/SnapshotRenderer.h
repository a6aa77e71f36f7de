#pragma once

// Draws the 22 fixed screens of the program from sample data into PNG files, without a window
// and without touching the owner's data: every scene gets a fresh in-memory store seeded at one
// frozen present, its views are drawn flat, and each screen is framed as a window with rounded
// corners, a thin border and a shadow on the drawn wallpaper, centred on a 1440 x 900 canvas.

#include <QImage>
#include <QSize>
#include <QString>

class QTemporaryDir;

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Clock.h"

class QQmlEngine;

namespace norl {

class AppEnvironment;
class MainQueue;
class NorlStore;
class ProviderRegistry;

class SnapshotRenderer {
 public:
  static constexpr QSize canvas{1440, 900};
  static constexpr QSize mainWindow{1240, 780};
  static constexpr QSize settingsWindow{900, 640};
  static constexpr QSize firstRunWindow{760, 600};

  enum class View { root, settings };

  struct Scene {
    QString name;
    QSize window;
    bool dark = false;
    View view = View::root;
    // The scene's state, applied to its environment before the reload and the drawing.
    std::function<void(AppEnvironment& env, const Clock& clock)> state;
  };

  struct Options {
    // The present of the run; frozenNow() derives the scenes' present from it.
    const Clock* clock = &SystemClock::shared();
    // Where the status lines go; standard output when empty.
    std::function<void(const std::string& line)> print;
  };

  // The scenes in their order.
  [[nodiscard]] static const std::vector<Scene>& scenes();
  [[nodiscard]] static const Scene* scene(const QString& name);

  // 09:18 on the Monday of the current week, or of the coming week on a weekend, in the current
  // calendar and zone.
  [[nodiscard]] static Date frozenNow(Date current);

  // Renders every scene into dir; 0 when every file was written, else 1.
  [[nodiscard]] static int run(const QString& dir, const Options& options);
  [[nodiscard]] static int run(const QString& dir) { return run(dir, Options()); }

  // One scene's picture at the given frozen present, drawn with engine; a null image and the
  // reason when it failed.
  [[nodiscard]] static QImage render(const Scene& scene, Date now, QQmlEngine& engine,
                                     const Clock& clock, QString* error = nullptr);

  // One scene's world: a fresh in-memory store seeded at `now`, and the sample application state
  // over it with the sample-mode services (a stand-in agent server, no program probe).
  struct World;
  [[nodiscard]] static std::unique_ptr<World> makeEnv(Date now, const Clock& clock,
                                                      std::string* error);

  // Composes a view's picture as a window on the wallpaper picture (the canvas's size).
  [[nodiscard]] static QImage framed(const QImage& wallpaper, const QImage& view, bool dark);
};

struct SnapshotRenderer::World {
  explicit World(const Clock& clock);
  ~World();
  std::unique_ptr<MainQueue> queue;
  std::unique_ptr<NorlStore> store;
  std::unique_ptr<ProviderRegistry> registry;
  std::unique_ptr<QTemporaryDir> layoutDir;
  std::unique_ptr<AppEnvironment> env;
};

}  // namespace norl
