#pragma once

// The decisions of the main window's frame: how the window is sized when it first shows and when
// the first run starts or ends, which assistant marks the sidebar footer shows, and the texts and
// countdown of the toasts.

#include <QSize>
#include <QString>

#include <optional>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/AgentClient.h"
#include "core/models/AgentRecord.h"
#include "core/util/Clock.h"

namespace norl {

// What to do to the window: its minimum content size, a content size to set (none: keep the
// window's own) and whether to centre it afterwards.
struct WindowPlan {
  QSize minimum;
  std::optional<QSize> resize;
  bool centre = false;
  friend bool operator==(const WindowPlan&, const WindowPlan&) = default;
};

class MainWindowRules {
 public:
  MainWindowRules() = delete;
  static constexpr QSize firstRunSize{760, 600};
  // What the main view's content needs whole in every place (Today's longest greeting beside the
  // search, an open conversation's toolbar beside the list, the calendar's header, the sidebar):
  // smaller, texts would overlap.
  static constexpr QSize mainMinimum{800, 500};
  static constexpr QSize mainSize{1240, 780};

  // A window met for the first time: the first run always gets its own size; the main view keeps
  // a window at least its minimum (a size the owner or the system chose) and resets a smaller one.
  // `available` is the screen's room (empty when unknown): no size, the minimum included, is
  // larger, so a screen that is small for its scale still holds the whole window.
  [[nodiscard]] static WindowPlan onNewWindow(bool firstRun, QSize frame, QSize available = {});
  // The first run starts or ends while the window is open: always resized and centred.
  [[nodiscard]] static WindowPlan onFirstRunSwitch(bool active, QSize available = {});
  // The settings window, made: its width (which it keeps) and its least height, both within the
  // screen's room, so a screen small for its scale holds it whole.
  static constexpr QSize settingsSize{900, 640};
  [[nodiscard]] static WindowPlan onSettingsWindow(QSize available = {});

  // The sidebar footer's marks: Claude's when any agent runs through Claude Code or Claude
  // Desktop, then Codex's; other clients add none.
  [[nodiscard]] static std::vector<AgentClient> agentMarks(const std::vector<AgentRecord>& agents);

  // Whole seconds left before a waiting message leaves, rounded up, never below 0.
  [[nodiscard]] static int remainingSeconds(Date sendAfter, Date present);
  // The sending toast's text: "Sent by " and the agent's name, or "Sent".
  [[nodiscard]] static QString sendingText(const Actor& author);
};

}  // namespace norl
