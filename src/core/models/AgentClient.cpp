#include "core/models/AgentClient.h"

namespace norl {

namespace {
constexpr std::string_view kClaudeDownload = "https://claude.ai/download";
constexpr std::string_view kChatGptDownload = "https://chatgpt.com/download";
}  // namespace

std::string_view title(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
      return "Claude Code";
    case AgentClient::codex:
      return "Codex";
    case AgentClient::claudeDesktop:
      return "Claude Desktop";
    case AgentClient::other:
      return "Other";
  }
  return {};
}

std::string_view assistantName(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
    case AgentClient::claudeDesktop:
      return "Claude";
    case AgentClient::codex:
      return "ChatGPT";
    case AgentClient::other:
      return "The assistant";
  }
  return {};
}

std::optional<std::string_view> downloadURL(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
    case AgentClient::claudeDesktop:
      return kClaudeDownload;
    case AgentClient::codex:
      return kChatGptDownload;
    case AgentClient::other:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view clientCode(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
      return "cc";
    case AgentClient::codex:
      return "cx";
    case AgentClient::claudeDesktop:
      return "cd";
    case AgentClient::other:
      return "ag";
  }
  return {};
}

}  // namespace norl
