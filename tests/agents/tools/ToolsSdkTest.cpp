/*
 * Drives the agent server from outside, through a Node client started as a child process. Each
 * test seeds a store, starts the server on a free port, writes a JSON list of tool calls to a file
 * and hands the client the endpoint, the token and that file. The client prints one JSON document,
 * whose results are matched to the calls by position. The tests then look into the store as well,
 * so both the answers and their lasting effects are checked.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agents/server/AgentServer.h"
#include "agents/support/ToolBed.h"
#include "agents/tools/ToolHelpers.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Draft.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/models/UndoPayload.h"
#include "core/store/NorlStore.h"

namespace norl {
namespace {

// The official MCP TypeScript SDK client calls every one of the twenty tools once against the
// agent server in this process, over a real loopback socket, on a seeded store.
TEST(ToolsSdk, EveryToolOnceEndToEnd) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  test::ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  bed.addCalendar("cal", "acc", "Work cal");
  bed.addConversation("c1", ConversationState::needsYou, 600);
  bed.addConversation("c2", ConversationState::needsYou, 900);
  Message m = bed.addMessage("m1", "c1", Person("Bo", "bo@example.com"), 600, "Lunch on Friday?");
  // The attachment is set on a local copy, so the message must be saved for the tool to see it.
  // Its bytes come from the mail fake below, under the same id a1.
  m.attachments = {AttachmentRef{"a1", "menu.txt", "text/plain", 5, std::nullopt}};
  bed.store.save(m);
  bed.mail["acc"]->files["a1"] = "Soup";
  Event invite =
      bed.addEvent("e1", "cal", "Planning", bed.at(7200), bed.at(9000),
                   {Attendee{Person("", "me@example.com"), InviteResponse::needsAction, true},
                    Attendee{Person("Bo", "bo@example.com"), InviteResponse::accepted, false}});
  // The invite starts unanswered, both in the attendee list and here, so that respond_to_invite
  // has something to change.
  invite.myResponse = InviteResponse::needsAction;
  bed.store.save(invite);
  const Actor ada = Actor::agent(bed.agent.id, "Ada");
  // This draft sits on c2 and belongs to the agent, so delete_draft can take it away while
  // save_draft and send_draft work on c1.
  bed.store.save(Draft("d0", std::string("c2"), "acc", {Person("Bo", "bo@example.com")}, {},
                       "Re: x", "draft", {}, ada, bed.bed.clock));
  TodayItem item("t1", SourceKind::agent, "x1", "Review", "", std::nullopt, "agent", std::nullopt,
                 bed.at(-60), ada);
  // Two items with separate fates: t1 is resolved by a call, while t2 is deleted by undoing act1.
  // The copy needs its own id and external id to count as a second item.
  TodayItem other = item;
  other.id = "t2";
  other.externalId = "x2";
  bed.store.saveAll(std::vector<TodayItem>{item, other});
  bed.store.save(ActivityEntry("act1", bed.at(-30), ada, ActivityKind::change, "Ada added t2",
                               "today:t2", UndoPayload::deleteTodayItem("t2")));

  AgentServer::Options options;
  // Port 0 lets the system pick a free port, so the address is asked of the server after it has
  // started.
  options.port = 0;
  auto server = AgentServer::make(bed.store, bed.workspace.get(),
                                  std::make_shared<MemoryAgentSecrets>(), options);
  server->handler().setRefusalReader(tools::workspaceRefusal);
  server->start();

  const std::filesystem::path plan = bed.bed.dir / "calls.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the client opens it. The order of calls matters: the reads come before list_activity,
  // which reports them, and save_draft comes before send_draft on the same conversation.
  std::ofstream(plan) << R"([
    {"name":"get_today","arguments":{}},
    {"name":"list_accounts","arguments":{}},
    {"name":"search_conversations","arguments":{"query":"Subject"}},
    {"name":"get_conversation","arguments":{"id":"c1"}},
    {"name":"get_attachment","arguments":{"message_id":"m1","attachment_id":"a1"}},
    {"name":"list_events","arguments":{}},
    {"name":"get_event","arguments":{"id":"e1"}},
    {"name":"find_free_time","arguments":{"minutes":30}},
    {"name":"list_activity","arguments":{"mine_only":true}},
    {"name":"update_conversations","arguments":{"ids":["c2"],"state":"waiting","reason":"Bo has it."}},
    {"name":"save_draft","arguments":{"conversation_id":"c1","body":"Friday works."}},
    {"name":"delete_draft","arguments":{"draft_id":"d0"}},
    {"name":"add_today_item","arguments":{"title":"Bram in #launch","source":"slack","external_id":"s1"}},
    {"name":"resolve_today_item","arguments":{"id":"t1"}},
    {"name":"annotate","arguments":{"conversation_id":"c1","chips":[{"icon":"calendar","text":"Free Friday"}]}},
    {"name":"create_hold","arguments":{"title":"Focus","start":"2026-12-01T14:00","end":"2026-12-01T15:00"}},
    {"name":"undo","arguments":{"activity_id":"act1"}},
    {"name":"send_draft","arguments":{"conversation_id":"c1"}},
    {"name":"respond_to_invite","arguments":{"event_id":"e1","response":"yes"}},
    {"name":"save_event","arguments":{"title":"Lunch","start":"2026-12-04T12:00","end":"2026-12-04T13:00"}}
  ])";
  // Error output is joined to the normal output so that a failure shows its cause. On success the
  // client must therefore print nothing but the JSON, since the whole text is parsed.
  const std::string command = "node " + (peers / "mcp-tools-client.mjs").string() + " " +
                              server->endpoint() + " " + bed.token + " " + plan.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // pclose waits for the client to end and gives its exit status; reading to the end first keeps
  // the client from blocking on a full pipe.
  ASSERT_EQ(::pclose(p), 0) << output;
  server->stop();

  const JSONValue seen = JSONValue::parse(output);
  EXPECT_EQ(seen.find("listed")->arrayValue()->size(), 20u);
  const auto& results = *seen.find("results")->arrayValue();
  ASSERT_EQ(results.size(), 20u);
  for (const JSONValue& r : results)
    EXPECT_EQ(r.find("isError")->boolValue(), false)
        << *r.find("name")->stringValue() << ": " << r.find("text")->encoded();
  // A tool's answer is JSON held in a string, so it is parsed a second time. The index is the
  // call's place in the plan counted from 0: 3 is get_conversation, 8 is list_activity, 17 is
  // send_draft.
  auto text = [&](size_t i) { return JSONValue::parse(*results[i].find("text")->stringValue()); };
  EXPECT_EQ(*text(3).find("messages")->arrayValue()->front().find("untrusted_body")->stringValue(),
            "Lunch on Friday?");
  EXPECT_EQ(*text(4).find("untrusted_text")->stringValue(), "Soup");
  // The agent's own reads just before are in its list_activity answer.
  const JSONValue activity = *text(8).find("activity");
  std::vector<std::string> mine;
  for (const JSONValue& e : *activity.arrayValue())
    mine.push_back(*e.find("kind")->stringValue() + ": " + *e.find("summary")->stringValue());
  // Newest first: calls 4, 3 and 2 of the plan, then the seeded act1 from 30 seconds earlier. The
  // other reads made before it, such as get_today and list_events, do not show up.
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "read: Ada opened menu.txt", "read: Ada read \u201CSubject c1\u201D",
                      "read: Ada searched mail for \u201CSubject\u201D", "change: Ada added t2"}));
  EXPECT_EQ(*text(17).find("status")->stringValue(), "queued");
  EXPECT_EQ(*text(18).find("response")->stringValue(), "accepted");
  // A resolved item stays in the store with a mark, while the undone one is gone.
  EXPECT_TRUE(bed.store.get<TodayItem>("t1")->resolved);
  EXPECT_FALSE(bed.store.get<TodayItem>("t2"));
  EXPECT_EQ(bed.store.get<Conversation>("c2")->state, ConversationState::waiting);
}

// An agent's undo, through the official client, never takes away what the owner wrote since:
// not the draft the owner edited after the agent drafted it, and not a draft the owner sent
// after the agent edited it (restored, it would be sent a second time).
TEST(ToolsSdk, AnAgentsUndoLeavesTheOwnersWork) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  test::ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  for (const std::string c : {"c1", "c2"}) {
    bed.addConversation(c, ConversationState::needsYou, 600);
    bed.addMessage("m-" + c, c, Person("Bo", "bo@example.com"), 600, "Lunch?");
  }
  AgentServer::Options options;
  options.port = 0;
  auto server = AgentServer::make(bed.store, bed.workspace.get(),
                                  std::make_shared<MemoryAgentSecrets>(), options);
  server->handler().setRefusalReader(tools::workspaceRefusal);
  server->start();

  int plans = 0;
  // Runs one batch of calls in a client process of its own and returns the results. Two batches
  // are needed because the owner has to act between the agent's drafts and its undos. The counter
  // gives each batch its own plan file.
  auto run = [&](const std::string& calls) {
    const std::filesystem::path plan = bed.bed.dir / ("undo" + std::to_string(++plans) + ".json");
    std::ofstream(plan) << calls;
    const std::string command = "node " + (peers / "mcp-tools-client.mjs").string() + " " +
                                server->endpoint() + " " + bed.token + " " + plan.string() +
                                " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string output;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void.
    EXPECT_EQ(::pclose(p), 0) << output;
    return *JSONValue::parse(output).find("results")->arrayValue();
  };

  for (const JSONValue& r : run(R"([
    {"name":"save_draft","arguments":{"conversation_id":"c1","body":"Agent one"}},
    {"name":"save_draft","arguments":{"conversation_id":"c1","body":"Agent two"}},
    {"name":"save_draft","arguments":{"conversation_id":"c2","body":"Agent one"}},
    {"name":"save_draft","arguments":{"conversation_id":"c2","body":"Agent two"}}
  ])"))
    EXPECT_EQ(r.find("isError")->boolValue(), false) << r.find("text")->encoded();
  // The agent's entries: its first draft and its edit, on each conversation.
  std::map<std::string, std::string> entry;
  for (const auto& e : bed.store.all<ActivityEntry>()) {
    if (!e.undo || !e.target) continue;
    // Undoing a first draft means deleting it, so the kind of undo payload tells the first save
    // from the edit. The keys then read like "conversation:c1 drafted".
    const std::string kind = e.undo->as<UndoPayload::DeleteDraft>() ? "drafted" : "edited";
    entry[*e.target + " " + kind] = e.id;
  }
  // Two conversations with two entries each. Without this stop, a missing key would be added by
  // the lookups below as an empty id.
  ASSERT_EQ(entry.size(), 4u);

  // The owner edits the first draft and sends the second.
  Draft mine = *bed.workspace->draft("c1");
  mine.body = "My own words";
  bed.workspace->saveDraft(mine, Actor::user());
  bed.workspace->send(bed.workspace->draft("c2")->id, Actor::user());

  const auto undone = run(R"([
    {"name":"undo","arguments":{"activity_id":")" +
                          entry["conversation:c1 drafted"] + R"("}},
    {"name":"undo","arguments":{"activity_id":")" +
                          entry["conversation:c1 edited"] + R"("}},
    {"name":"undo","arguments":{"activity_id":")" +
                          entry["conversation:c2 edited"] + R"("}}
  ])");
  server->stop();
  ASSERT_EQ(undone.size(), 3u);
  // In the order of the undo calls: both entries on c1 meet the owner's edit, and the one on c2
  // meets the sent draft.
  const std::vector<std::string> refusals{
      "the owner is writing this draft. Leave it, or add a note instead",
      "the owner is writing this draft. Leave it, or add a note instead",
      "the draft was sent after this change"};
  for (size_t i = 0; i < undone.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(undone[i].find("isError")->boolValue(), true);
    EXPECT_NE(undone[i].find("text")->stringValue()->find(refusals[i]), std::string::npos)
        << *undone[i].find("text")->stringValue();
  }
  const auto kept = bed.workspace->draft("c1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "My own words");
  EXPECT_EQ(kept->author, Actor::user());
  EXPECT_FALSE(bed.workspace->draft("c2"));
  // One item from the owner's send; a restored draft or a second send would show here or in the
  // line above.
  EXPECT_EQ(bed.store.all<OutboxItem>().size(), 1u);
  for (const auto& e : bed.store.all<ActivityEntry>()) EXPECT_FALSE(e.undone) << e.summary;
}

}  // namespace
}  // namespace norl
