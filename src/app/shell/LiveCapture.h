#pragma once

// Drives the running program through a fixed script of owner actions (a walk) and saves a PNG
// of the main window after each step, with a plain-text log beside the pictures; then quits.

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWindow;

namespace norl {

class AppEnvironment;

class LiveCapture {
 public:
  struct Step {
    QString name;  // the picture's file name without ".png"
    double delay;  // seconds from the action to the picture
    std::function<void(AppEnvironment&)> action;
  };

  struct Options {
    // Runs the task after the seconds on the main thread; a Qt timer when empty.
    std::function<void(double seconds, std::function<void()> task)> after;
    // Ends the program; the application's quit when empty.
    std::function<void()> terminate;
  };

  [[nodiscard]] static const std::vector<Step>& sendWalk();
  [[nodiscard]] static const std::vector<Step>& turnsWalk();
  [[nodiscard]] static std::vector<Step> liveWalk();
  // The walk a name chooses: none gives the live walk, "send" the send walk, any other the turns.
  [[nodiscard]] static std::vector<Step> walk(const std::optional<QString>& name);

  // When each step's action and picture run, and the closing, in seconds from the start.
  struct Schedule {
    std::vector<std::pair<double, double>> steps;
    double closing = 0;
  };
  [[nodiscard]] static Schedule schedule(const std::vector<Step>& steps);

  // Schedules the whole walk and returns at once. mainWindow gives the window to photograph.
  static void run(AppEnvironment& env, std::function<QWindow*()> mainWindow, const QString& dir,
                  const std::optional<QString>& walkName, Options options);

  // Prints the line and appends it to the capture log.
  static void note(const QString& line);
};

}  // namespace norl
