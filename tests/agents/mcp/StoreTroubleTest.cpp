#include <gtest/gtest.h>

#include <string>

#include "agents/mcp/JSONValue.h"
#include "agents/mcp/MCPHandler.h"
#include "core/secrets/Tokens.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Clock.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "support/SmallDisk.h"

namespace norl {
namespace {

// A disk with no room left (a small file system of the test's own, filled up): an agent's change
// gets a sentence of Norl's own, not SQLite's; the log says once that tool calls fail, not once a
// call, and once there is room again one line says how many failed meanwhile.
TEST(StoreTrouble, AFullDiskAnswersAgentsInASentenceAndIsLoggedOnceWithACount) {
  test::SmallDisk disk(16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  FixedClock clock(dateFromSeconds(1796000000));
  ManualMainQueue queue(clock);
  NorlStore store((disk.path() / "norl.sqlite").string(), queue);
  ProviderRegistry registry;
  Workspace workspace(store, registry, clock);
  const AgentRecord agent(newId(), "Ada", AgentClient::other, AgentLevel::draft,
                          Tokens::hash(Tokens::make("ot")), false, clock);
  store.save(agent);
  MCPHandler handler(store, &workspace, nullptr, clock);
  auto add = [&](int i) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_today_item",)"
        R"("arguments":{"title":"Item )" +
        std::to_string(i) + R"("}}})";
    const JSONValue reply = JSONValue::parse(handler.handle(body, agent).value_or("{}"));
    const JSONValue* result = reply.find("result");
    EXPECT_TRUE(result) << reply.encoded();
    if (!result) return std::pair<bool, std::string>{true, ""};
    return std::pair<bool, std::string>{
        result->find("isError")->boolValue().value_or(false),
        *(*result->find("content")->arrayValue())[0].find("text")->stringValue()};
  };
  EXPECT_FALSE(add(0).first);

  LogCapture log;
  disk.fill();
  constexpr int kCalls = 20;
  for (int i = 1; i <= kCalls; ++i) {
    const auto [failed, text] = add(i);
    EXPECT_TRUE(failed);
    EXPECT_EQ(text,
              "Norl could not save that: the disk of the owner's computer is full. The owner has "
              "been told; nothing can be changed until they free some space.");
  }
  auto lines = [&](std::string_view text) {
    int n = 0;
    for (const auto& r : log.records()) n += r.message.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(lines("Tool add_today_item failed"), 0);
  EXPECT_EQ(lines("Tool calls fail: add_today_item"), 1);

  disk.free();
  EXPECT_FALSE(store.lookForRoom());
  EXPECT_FALSE(add(kCalls + 1).first);
  EXPECT_TRUE(log.contains("Tool calls work again: " + std::to_string(kCalls) + " failed"));
}

}  // namespace
}  // namespace norl
