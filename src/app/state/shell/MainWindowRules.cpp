/*
 * Works out window sizes, assistant marks and toast values from its arguments alone; applying a
 * WindowPlan is left to the caller. Every planned size passes through fitted(), which keeps it
 * within the screen's room.
 */
#include "app/state/shell/MainWindowRules.h"

#include <cmath>

namespace norl {

namespace {

QSize fitted(QSize size, QSize available) {
  // Width and height are bounded separately. The default QSize is invalid and counts as empty, so
  // it sets no bound.
  return available.isEmpty() ? size : size.boundedTo(available);
}

}  // namespace

WindowPlan MainWindowRules::onNewWindow(bool firstRun, QSize frame, QSize available) {
  if (firstRun) return onFirstRunSwitch(true, available);
  const QSize minimum = fitted(mainMinimum, available);
  const bool tooSmall = frame.width() < minimum.width() || frame.height() < minimum.height();
  // A frame of 1300x700 in a room of 1280x800 fits to 1280x700, which differs, so the window is
  // reset to the main size.
  const bool tooLarge = fitted(frame, available) != frame;
  if (tooSmall || tooLarge) return {minimum, fitted(mainSize, available), true};
  return {minimum, std::nullopt, false};
}

WindowPlan MainWindowRules::onFirstRunSwitch(bool active, QSize available) {
  if (active) return {fitted(firstRunSize, available), fitted(firstRunSize, available), true};
  return {fitted(mainMinimum, available), fitted(mainSize, available), true};
}

WindowPlan MainWindowRules::onSettingsWindow(QSize available) {
  const QSize size = fitted(settingsSize, available);
  return {size, size, false};
}

std::vector<AgentClient> MainWindowRules::agentMarks(const std::vector<AgentRecord>& agents) {
  // Two flags rather than a list, so repeated clients give one mark and the order does not depend
  // on the agents' order.
  bool claude = false, codex = false;
  for (const auto& agent : agents) {
    claude |= agent.client == AgentClient::claudeCode || agent.client == AgentClient::claudeDesktop;
    codex |= agent.client == AgentClient::codex;
  }
  std::vector<AgentClient> marks;
  if (claude) marks.push_back(AgentClient::claudeCode);
  if (codex) marks.push_back(AgentClient::codex);
  return marks;
}

int MainWindowRules::remainingSeconds(Date sendAfter, Date present) {
  const double left = toSeconds(sendAfter) - toSeconds(present);
  if (left <= 0) return 0;
  // With 0.2 seconds left this gives 1, so 0 appears no earlier than the moment of sending.
  return static_cast<int>(std::ceil(left));
}

QString MainWindowRules::sendingText(const Actor& author) {
  if (const auto* agent = author.asAgent())
    return QStringLiteral("Sent by ") + QString::fromStdString(agent->name);
  return QStringLiteral("Sent");
}

}  // namespace norl
