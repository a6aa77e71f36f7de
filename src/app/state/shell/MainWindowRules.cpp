#include "app/state/shell/MainWindowRules.h"

#include <cmath>

namespace norl {

WindowPlan MainWindowRules::onNewWindow(bool firstRun, QSize frame) {
  if (firstRun) return {firstRunSize, firstRunSize, true};
  if (frame.width() < mainMinimum.width() || frame.height() < mainMinimum.height())
    return {mainMinimum, mainSize, true};
  return {mainMinimum, std::nullopt, false};
}

WindowPlan MainWindowRules::onFirstRunSwitch(bool active) {
  if (active) return {firstRunSize, firstRunSize, true};
  return {mainMinimum, mainSize, true};
}

std::vector<AgentClient> MainWindowRules::agentMarks(const std::vector<AgentRecord>& agents) {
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
  return static_cast<int>(std::ceil(left));
}

QString MainWindowRules::sendingText(const Actor& author) {
  if (const auto* agent = author.asAgent())
    return QStringLiteral("Sent by ") + QString::fromStdString(agent->name);
  return QStringLiteral("Sent");
}

}  // namespace norl
