/*
 * Pins the order and texts of the agent levels and the fixed properties of each agent client.
 * Levels are compared by rank, read below draft below send, so inserting or reordering values
 * changes what such comparisons allow.
 */
#include <gtest/gtest.h>

#include "core/models/AgentClient.h"
#include "core/models/AgentLevel.h"

namespace norl {
namespace {

TEST(AgentLevel, OrderAndTexts) {
  EXPECT_TRUE(AgentLevel::read < AgentLevel::draft);
  EXPECT_TRUE(AgentLevel::draft < AgentLevel::send);
  EXPECT_TRUE(AgentLevel::send >= AgentLevel::draft);
  EXPECT_FALSE(AgentLevel::read >= AgentLevel::draft);
  EXPECT_EQ(agentLevelFromText("draft"), AgentLevel::draft);
  EXPECT_EQ(agentLevelFromText("Read"), std::nullopt);  // case-sensitive
  EXPECT_EQ(agentLevelFromText("admin"), std::nullopt);
  EXPECT_EQ(title(AgentLevel::draft), "Sort and draft");
  EXPECT_EQ(detail(AgentLevel::read), "Search and read mail and events. Changes nothing.");
}

// The two Claude clients share an assistant name and a download address, so neither can be used to
// tell them apart.
TEST(AgentClient, Properties) {
  EXPECT_EQ(title(AgentClient::other), "Other");
  EXPECT_EQ(assistantName(AgentClient::other), "The assistant");
  EXPECT_EQ(clientCode(AgentClient::other), "ag");
  EXPECT_EQ(downloadURL(AgentClient::other), std::nullopt);
  EXPECT_EQ(assistantName(AgentClient::claudeCode), assistantName(AgentClient::claudeDesktop));
  EXPECT_EQ(downloadURL(AgentClient::claudeCode), downloadURL(AgentClient::claudeDesktop));
  EXPECT_EQ(assistantName(AgentClient::codex), "ChatGPT");
  for (auto c : kAllAgentClients) {
    // Text and value must convert back and forth for each client; a client without a download
    // address skips the link checks.
    EXPECT_EQ(agentClientFromText(enumText(c)), c);
    EXPECT_EQ(clientCode(c).size(), 2u);
    if (auto url = downloadURL(c)) {
      EXPECT_EQ(url->substr(0, 8), "https://");
      EXPECT_TRUE(url->ends_with("/download"));
    }
  }
  EXPECT_EQ(agentClientFromText("claude_code"), std::nullopt);
}

}  // namespace
}  // namespace norl
