#include <gtest/gtest.h>

#include "agents/mcp/MCPHandler.h"
#include "agents/support/AgentBed.h"
#include "agents/tools/NorlTools.h"
#include "core/models/ActivityEntry.h"
#include "core/models/SenderRule.h"
#include "core/store/InstructionsFile.h"
#include "core/workspace/WorkspaceError.h"

namespace norl {
namespace {

class MCPHandlerTest : public ::testing::Test {
 protected:
  // Must stay the first member: the handler and both agents are built from it in declaration
  // order, and it has to outlive the handler, which is given its store and clock.
  test::AgentBed bed;
  MCPHandler handler{*bed.store, nullptr, &test::standInTools(), bed.clock};
  std::pair<AgentRecord, std::string> reader = bed.addAgent("Reader", AgentLevel::read);
  std::pair<AgentRecord, std::string> drafter = bed.addAgent("Drafter", AgentLevel::draft);

  std::string ask(const std::string& body, const AgentRecord& agent) {
    // The handler returns no value when nothing is to be sent back; the marker lets the table
    // below expect that like any other reply.
    return handler.handle(body, agent).value_or("<none>");
  }
  std::string ask(const std::string& body) { return ask(body, reader.first); }
};

TEST_F(MCPHandlerTest, EnvelopeTable) {
  struct Row {
    const char* name;
    const char* body;
    const char* reply;
  };
  // A message with a method but no id is a notification and gets no reply, even without a jsonrpc
  // field; one with an id and a result is a client's response and is passed over too. The method
  // is looked for before the id is judged: {"id":0.5} is told "Missing method" with its 0.5 sent
  // back, while 0.5 or 1.5 next to a method is refused as an id. The long id ending in e5 rounds
  // to -10000 as a double, so it is accepted, yet its digits return unchanged. Of repeated id keys
  // the last counts, and an id inside params is not mistaken for the message's own.
  const Row rows[] = {
      {"plain text", "hello",
       R"({"error":{"code":-32700,"message":"The body is not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"empty body", "",
       R"({"error":{"code":-32700,"message":"The body is not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"empty batch", "[]",
       R"({"error":{"code":-32600,"message":"Empty batch"},"id":null,"jsonrpc":"2.0"})"},
      {"batch of notifications",
       R"([{"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])", "<none>"},
      {"batch with a non-object",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"method":"ping"},5])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Expected a JSON-RPC object"},"id":null,"jsonrpc":"2.0"}])"},
      {"jsonrpc 1.0 still answered", R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"id true", R"({"id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      // A number with a fraction is no id; whole ones go back as they were written, whatever a
      // double or 64 bits would make of them.
      {"id 1.5", R"({"id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {"id 2.0 kept", R"({"id":2.0,"method":"ping"})", R"({"id":2.0,"jsonrpc":"2.0","result":{}})"},
      {"id beyond 64 bits", R"({"id":18446744073709551617,"method":"ping"})",
       R"({"id":18446744073709551617,"jsonrpc":"2.0","result":{}})"},
      {"id with more digits than a double",
       R"({"id":-0.10000000000000000000001e5,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-0.10000000000000000000001e5,"jsonrpc":"2.0"})"},
      {"id with a small fraction", R"({"id":-0.10000000000000000000001e-2,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {"fractional ids in a batch",
       R"([{"id":"a","method":"ping"}, {"method":"ping"}, {"params":{"id":1},"id":1E3,"method":"ping"} ,{"id":0.5}])",
       R"([{"id":"a","jsonrpc":"2.0","result":{}},{"id":1E3,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Missing method"},"id":0.5,"jsonrpc":"2.0"}])"},
      {"spaced, escaped and repeated id keys",
       R"( { "id" : 7.0 , "method" : "ping", "\u0069d" : 2.00 } )",
       R"({"id":2.00,"jsonrpc":"2.0","result":{}})"},
      {"client response", R"({"id":3,"result":{}})", "<none>"},
      {"missing method", R"({"id":3})",
       R"({"error":{"code":-32600,"message":"Missing method"},"id":3,"jsonrpc":"2.0"})"},
      {"unknown method", R"({"id":4,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
      {"call without name", R"({"id":5,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"params.name is required"},"id":5,"jsonrpc":"2.0"})"},
      {"unknown tool first",
       R"({"id":6,"method":"tools/call","params":{"name":"nope","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":6,"jsonrpc":"2.0"})"},
      {"arguments a list",
       R"({"id":7,"method":"tools/call","params":{"name":"get_today","arguments":[1]}})",
       R"({"error":{"code":-32602,"message":"params.arguments must be an object"},"id":7,"jsonrpc":"2.0"})"},
      {"call as notification runs nothing",
       R"({"method":"tools/call","params":{"name":"get_today"}})", "<none>"},
  };
  for (const Row& r : rows) EXPECT_EQ(ask(r.body), r.reply) << r.name;
  // Valid JSON, only deeper than the parser goes.
  EXPECT_EQ(
      ask(std::string(200, '[') + std::string(200, ']')),
      R"x({"error":{"code":-32700,"message":"The JSON is nested too deeply (more than 128 levels)"},"id":null,"jsonrpc":"2.0"})x");
  // Only the call with an id recorded a read.
  EXPECT_TRUE(bed.store->all<ActivityEntry>().empty());
}

TEST_F(MCPHandlerTest, ABatchHoldsAStatedNumberOfMessages) {
  // Each message carries an id, so each one earns a reply and the size of the reply array equals
  // the number of messages served.
  auto batchOf = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i)
      body += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
              R"(,"method":"tools/call","params":{"name":"get_today"}})";
    return body + "]";
  };
  const std::string full = ask(batchOf(MCPHandler::kMaxBatchMessages));
  EXPECT_EQ(JSONValue::parse(full).arrayValue()->size(), MCPHandler::kMaxBatchMessages);
  // One message too many refuses the batch as a whole: the reply is a single error object, not an
  // array, and no call is answered.
  EXPECT_EQ(
      ask(batchOf(MCPHandler::kMaxBatchMessages + 1)),
      R"({"error":{"code":-32600,"message":"A batch holds at most 100 messages"},"id":null,"jsonrpc":"2.0"})");
}

TEST_F(MCPHandlerTest, InitializeVersionsAndServerInfo) {
  auto result = [&](const char* version) {
    const std::string body =
        std::string(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
        version + R"("}})";
    return JSONValue::parse(ask(body));
  };
  // A protocol version the handler does not take up is no error; the reply offers 2025-11-25
  // instead. A version it does take up, such as 2025-06-18, is repeated back.
  const JSONValue old = result("2024-11-05");
  EXPECT_EQ(old.find("result")->find("protocolVersion")->stringValue(), "2025-11-25");
  EXPECT_EQ(result("2025-06-18").find("result")->find("protocolVersion")->stringValue(),
            "2025-06-18");
  EXPECT_EQ(old.find("result")->find("serverInfo")->encoded(),
            R"({"name":"norl","title":"Norl","version":"0.1.0"})");
  EXPECT_EQ(old.find("result")->find("capabilities")->encoded(), R"({"tools":{}})");
}

TEST_F(MCPHandlerTest, ListingFollowsTheLevel) {
  auto count = [&](AgentLevel level) {
    // Only this copy gets the new level and the stored agent stays at read, so the counts show
    // that a listing goes by the record passed in, unlike a tool call.
    AgentRecord a = reader.first;
    a.level = level;
    return JSONValue::parse(ask(R"({"id":1,"method":"tools/list"})", a))
        .find("result")
        ->find("tools")
        ->arrayValue()
        ->size();
  };
  // Levels build on each other: draft adds 8 tools to the 9 for reading, and send adds 3 more. A
  // tool added to the product has to be counted here at its level and at those above it.
  EXPECT_EQ(count(AgentLevel::read), 9u);
  EXPECT_EQ(count(AgentLevel::draft), 17u);
  EXPECT_EQ(count(AgentLevel::send), 20u);
  // The element is copied out because the parsed reply is a temporary that ends with this
  // statement; a reference into it would dangle.
  const JSONValue first = (*JSONValue::parse(ask(R"({"id":1,"method":"tools/list"})"))
                                .find("result")
                                ->find("tools")
                                ->arrayValue())[0];
  EXPECT_EQ(first.find("name")->stringValue(), "get_today");
  EXPECT_EQ(
      first.find("annotations")->encoded(),
      R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":"Today"})");
  EXPECT_EQ(first.find("inputSchema")->encoded(), R"({"properties":{},"type":"object"})");
}

TEST_F(MCPHandlerTest, CallsWrapResultsAndErrorsAsToolResults) {
  // Null arguments count as an empty object, whereas a list is refused in the envelope table. The
  // tool's own JSON travels as a string inside the reply, which is why its quotes are escaped.
  EXPECT_EQ(
      ask(R"({"id":1,"method":"tools/call","params":{"name":"get_today","arguments":null}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"agent\":\"Reader\",\"args\":{}}","type":"text"}],"isError":false}})");
  // Reads are collected apart from the store, so they are flushed before the entry is counted.
  handler.reads().flush();
  EXPECT_EQ(bed.store->all<ActivityEntry>().size(), 1u);
  // A refusal is a normal result with isError set, so the agent's model can read the sentence;
  // JSON-RPC errors are kept for faulty requests such as an unknown tool name.
  EXPECT_EQ(
      ask(R"({"id":2,"method":"tools/call","params":{"name":"send_draft"}})", drafter.first),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"send_draft needs the Send level. Drafter is at the Sort and draft level. The owner can change it in Settings.","type":"text"}],"isError":true}})");
  EXPECT_EQ(
      ask(R"({"id":4,"method":"tools/call","params":{"name":"resolve_today_item"}})",
          drafter.first),
      R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Drafter is paused","type":"text"}],"isError":true}})");
  // The exception's own message is put behind a fixed opening, while the pause sentence above
  // reaches the agent as it is.
  EXPECT_EQ(
      ask(R"({"id":3,"method":"tools/call","params":{"name":"list_events"}})"),
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Norl could not do that: disk on fire","type":"text"}],"isError":true}})");
}

TEST_F(MCPHandlerTest, TheCurrentRecordDecides) {
  const std::string call =
      R"({"id":1,"method":"tools/call","params":{"name":"update_conversations","arguments":{"ids":[]}}})";
  // Digs the tool's text out of the reply. The record passed in keeps the level and pause state it
  // was created with, so any change in the answer must come from the store.
  auto text = [&](const AgentRecord& a) {
    return *(*JSONValue::parse(ask(call, a)).find("result")->find("content")->arrayValue())[0]
                .find("text")
                ->stringValue();
  };
  // Raised to draft after the request came in: served at once.
  (void)bed.store->update<AgentRecord>(reader.first.id,
                                       [](AgentRecord& r) { r.level = AgentLevel::draft; });
  EXPECT_EQ(text(reader.first), R"({"changed":0})");
  // Paused meanwhile: refused with the pause reason.
  (void)bed.store->update<AgentRecord>(reader.first.id, [](AgentRecord& r) {
    r.paused = true;
    r.pausedReason = "Paused after 200 changes in an hour";
  });
  EXPECT_EQ(text(reader.first), "Paused after 200 changes in an hour");
  // Revoked meanwhile: not served with the record it came in with.
  bed.store->remove<AgentRecord>(drafter.first.id);
  // The stale record still names a valid draft agent; the missing row in the store is what refuses
  // it.
  EXPECT_EQ(text(drafter.first), "Not allowed: unknown agent");
}

// The server reads the record as it checks the token: the request's first call takes it as it
// is, a later call of a batch reads it again (an earlier call may have paused the agent).
TEST_F(MCPHandlerTest, ARecordReadForTheRequestServesItsFirstCallOnly) {
  (void)bed.store->update<AgentRecord>(reader.first.id, [](AgentRecord& r) { r.name = "Renamed"; });
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today"}})";
  // The final true says that the record was just read for this request. The store already holds
  // "Renamed", so the name in each answer tells which record served that call.
  const std::string reply =
      handler.handle("[" + call + "," + call + "]", reader.first, true).value();
  const size_t first = reply.find(R"(\"agent\":\"Reader\")");
  const size_t second = reply.find(R"(\"agent\":\"Renamed\")");
  // Needed before the comparison: a failed find gives npos, the largest value, and the check that
  // first comes before second would then pass without a second answer.
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_LT(first, second) << reply;
}

TEST_F(MCPHandlerTest, RefusalsAreWordedForAgents) {
  EXPECT_EQ(MCPHandler::plain(WorkspaceRefusal::notFound, "conversation c1"),
            "Not found: conversation c1");
  EXPECT_EQ(MCPHandler::plain(WorkspaceRefusal::notAllowed, "x"), "Not allowed: x");
  // A pause reason is already a full sentence and gets no prefix; the other refusals carry only a
  // detail and need one.
  EXPECT_EQ(MCPHandler::plain(WorkspaceRefusal::paused, "Ann is paused"), "Ann is paused");
  EXPECT_EQ(MCPHandler::plain(WorkspaceRefusal::invalid, "this cannot be undone"),
            "Cannot do that: this cannot be undone");
  // The overload taking the exception must give the same words as the one taking a kind and a
  // detail.
  EXPECT_EQ(MCPHandler::plain(WorkspaceError::paused("Ann is paused")), "Ann is paused");
  EXPECT_EQ(MCPHandler::plain(WorkspaceError::invalid("this cannot be undone")),
            "Cannot do that: this cannot be undone");
}

TEST_F(MCPHandlerTest, InstructionsFollowSettingsRulesAndPause) {
  InstructionsFile::write("Be brief.");
  std::string text = handler.instructions(reader.first);
  // With no settings saved by the test, the waiting time is the default of 3 days.
  EXPECT_NE(text.find("It comes back to Your turn after 3 days without an answer."),
            std::string::npos);
  EXPECT_NE(text.find("Your level is Read only: Search and read mail and events. Changes nothing."),
            std::string::npos);
  // Without sender rules the whole paragraph is left out, heading included.
  EXPECT_EQ(text.find("set these senders aside"), std::string::npos);
  EXPECT_TRUE(text.ends_with("The owner's instructions follow.\n\nBe brief."));
  EXPECT_TRUE(text.starts_with("Norl is the owner's mail and calendar app on this computer."));

  bed.store->updateSettings([](AppSettings& s) {
    RoutineSettings r;
    // Zero days is raised to one, as the "after 1 days" expected below shows.
    r.returnDays = 0;
    s.routine = r;
    s.rules.askBeforeSend = true;
  });
  std::vector<SenderRule> rules;
  for (int i = 0; i < 60; ++i) {
    char email[32];
    // Counts down from s59 to s00, so the rules are saved in reverse and the expected order proves
    // that the list is sorted. Two digits make text order equal number order, and the address fits
    // the buffer easily.
    std::snprintf(email, sizeof email, "s%02d@x.test", 59 - i);
    rules.emplace_back(email, ConversationState::fyi, 2, bed.clock.now());
  }
  // An fyi rule saved with 1 is not listed while those with 2 are; the needsYou rule on the next
  // line is listed even with 0.
  rules.emplace_back("once@x.test", ConversationState::fyi, 1, bed.clock.now());
  rules.emplace_back("keep@x.test", ConversationState::needsYou, 0, bed.clock.now());
  bed.store->saveAll(rules);
  // The pause is set on a copy only: unlike a tool call, the instructions take it from the record
  // passed in. The test gives no reason, and the text then says that the owner paused the agent.
  AgentRecord paused = reader.first;
  paused.paused = true;
  text = handler.instructions(paused);
  EXPECT_NE(text.find("after 1 days without"), std::string::npos);
  EXPECT_NE(text.find("\n- Every message you send waits for the owner's approval.\n"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          "You are paused: the owner paused you. Changes are refused until the owner resumes you."),
      std::string::npos);
  EXPECT_NE(text.find("their mail is fyi. s00@x.test, s01@x.test,"), std::string::npos);
  // The list stops after 50 addresses: s00 to s49 are named, s49 ends its line, and s50 must not
  // appear.
  EXPECT_NE(text.find("s49@x.test\n"), std::string::npos);
  EXPECT_EQ(text.find("s50@x.test"), std::string::npos);
  EXPECT_EQ(text.find("once@x.test"), std::string::npos);
  EXPECT_NE(text.find("never set it aside. keep@x.test\n"), std::string::npos);
}

}  // namespace
}  // namespace norl
