/*
 * Pins how an agent's record is stored, which fields may be missing, and which Actor stands for
 * it. The tests encode one sample record, change single keys and decode again. The last test
 * compares an ordinary agent's actor with the routine's, which uses a fixed id for all clients.
 */
#include <gtest/gtest.h>

#include "core/models/AgentRecord.h"
#include "core/models/Document.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {

static_assert(Document<AgentRecord>);

const std::string kHash(64, 'a');

AgentRecord sampleAgentRecord() {
  // The fixed clock supplies createdAt, which makes the exact JSON comparison possible.
  return AgentRecord("a1", "Claude Code", AgentClient::claudeCode, AgentLevel::draft, kHash, false,
                     FixedClock(dateFromSeconds(1765619655.5)));
}

TEST(AgentRecord, NewRecordEncodesWithoutAbsentKeys) {
  const auto j = nlohmann::json::parse(encodeJson(sampleAgentRecord()));
  // The raw string is closed and reopened around kHash to splice in its 64 characters. lastSeenAt
  // and pausedReason are unset, so their keys must not appear.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"a1","name":"Claude Code","client":"claudeCode",
      "level":"draft","tokenHash":")" +
                                     kHash + R"(","createdAt":1765619655.5,"paused":false,
      "isHandoff":false})"));
  EXPECT_EQ(sampleAgentRecord().sortKey(), 1765619655.5);
  EXPECT_EQ(sampleAgentRecord().searchText(), "");
  EXPECT_EQ(sampleAgentRecord().parentId(), std::nullopt);
}

TEST(AgentRecord, RoundTripsAndDecodingFailures) {
  auto a = sampleAgentRecord();
  a.lastSeenAt = dateFromSeconds(1765619700.125);
  a.paused = true;
  a.pausedReason = "Claude Code sent 30 messages in the last hour.";
  a.isHandoff = true;
  a.client = AgentClient::other;
  const auto back = decodeJson<AgentRecord>(encodeJson(a));
  EXPECT_EQ(back.lastSeenAt, a.lastSeenAt);
  EXPECT_EQ(back.pausedReason, a.pausedReason);
  EXPECT_TRUE(back.paused);
  EXPECT_TRUE(back.isHandoff);
  EXPECT_EQ(back.client, AgentClient::other);
  EXPECT_EQ(back.createdAt, a.createdAt);
  // The record has its optional fields set here, and the list names the keys that must be there
  // without them too.
  testing::expectKeyRules<AgentRecord>(
      testing::toJsonValue(a),
      {"id", "name", "client", "level", "tokenHash", "createdAt", "paused", "isHandoff"});

  // A null pointer removes the key, while the text "null" stores a JSON null. The difference
  // matters: the optional keys accept null, and the flags in the table below fail when they are
  // missing.
  auto stored = [](const std::string& key, const char* value) {
    auto j = nlohmann::json::parse(encodeJson(sampleAgentRecord()));
    if (value)
      j[key] = nlohmann::json::parse(value);
    else
      j.erase(key);
    return j.dump();
  };
  EXPECT_TRUE(tryDecodeJson<AgentRecord>(stored("lastSeenAt", "null")));
  EXPECT_TRUE(tryDecodeJson<AgentRecord>(stored("pausedReason", "null")));
  struct Row {
    const char* name;
    std::string json;
  };
  const Row failures[] = {
      {"without isHandoff", stored("isHandoff", nullptr)},
      {"without paused", stored("paused", nullptr)},
      {"without tokenHash", stored("tokenHash", nullptr)},
      {"level admin", stored("level", R"("admin")")},
      {"level of the wrong case", stored("level", R"("Read")")},
      {"unknown client", stored("client", R"("cursor")")},
      {"createdAt as text", stored("createdAt", R"("2026-12-13")")},
  };
  // Even a missing flag such as paused makes the record unreadable; it isn't taken as false.
  for (const auto& r : failures) EXPECT_FALSE(tryDecodeJson<AgentRecord>(r.json)) << r.name;
}

TEST(AgentRecord, Actors) {
  EXPECT_EQ(sampleAgentRecord().actor(), Actor::agent("a1", "Claude Code"));

  // The name comes from the assistant, not the client: codex gives "ChatGPT", and both Claude
  // clients give the same actor. Every routine actor has the id "routine", so the id alone doesn't
  // tell which assistant ran.
  const Actor codex = Actor::routine(AgentClient::codex);
  EXPECT_EQ(codex, Actor::agent("routine", "ChatGPT"));
  EXPECT_NE(codex, Actor::routine(AgentClient::claudeCode));
  EXPECT_EQ(Actor::routine(AgentClient::claudeCode), Actor::agent("routine", "Claude"));
  EXPECT_EQ(Actor::routine(AgentClient::claudeCode), Actor::routine(AgentClient::claudeDesktop));
  EXPECT_EQ(Actor::routine(AgentClient::other), Actor::agent("routine", "The assistant"));
  for (auto c : kAllAgentClients) {
    EXPECT_TRUE(Actor::routine(c).isRoutine());
    EXPECT_EQ(Actor::routine(c).agentId(), "routine");
  }
}

}  // namespace
}  // namespace norl
