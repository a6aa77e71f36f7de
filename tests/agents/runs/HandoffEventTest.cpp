/*
 * Checks how the output of the agent programs becomes hand-off events: free text, tool names put
 * into plain words, and single lines of the two programs' JSON streams. The stream tests are
 * tables that pair one line with the exact list of events it must yield, in order. The parsers are
 * called with nothing but that line, so no case depends on the one before it. An empty list means
 * the line is read and passed over.
 */
#include "agents/runs/HandoffEvent.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

using E = HandoffEvent;
using Events = std::vector<HandoffEvent>;

// The limit includes 200: that length is still progress and 201 is not. Text is trimmed first, a
// blank line inside makes it a longer text whatever its length, and text of white space alone
// gives no event.
TEST(HandoffEventTest, TextIsProgressOnlyWhenShortAndOneParagraph) {
  EXPECT_EQ(textEvent(std::string(200, 'a')), E::progress(std::string(200, 'a')));
  EXPECT_EQ(textEvent(std::string(201, 'a')), E::textOf(std::string(201, 'a')));
  EXPECT_EQ(textEvent("  First part.\n\nSecond part.\n"), E::textOf("First part.\n\nSecond part."));
  EXPECT_EQ(textEvent(" \n\t "), std::nullopt);
  // 200 characters of two bytes each are still 200 characters.
  std::string accented;
  // Each letter takes two bytes in UTF-8, so the text is 400 bytes long and would fail a limit
  // counted in bytes.
  for (int i = 0; i < 200; ++i) accented += "é";
  EXPECT_EQ(textEvent(accented), E::progress(accented));
}

TEST(HandoffEventTest, ToolNamesBecomePlainWords) {
  EXPECT_EQ(StepWords::describe("mcp__norl__save_draft"), "Wrote a draft");
  EXPECT_EQ(StepWords::describe("mcp__norl__undo"), "Undid a change");
  // A Norl tool without wording of its own falls back to the form used for other servers: server
  // name, colon, tool name with spaces for underscores.
  EXPECT_EQ(StepWords::describe("mcp__norl__new_tool"), "Used norl: new tool");
  EXPECT_EQ(StepWords::describe("mcp__calendar__list_calendars"), "Used calendar: list calendars");
  EXPECT_EQ(StepWords::describe("mcp__lonely"), "Used lonely");
  EXPECT_EQ(StepWords::describe("Bash"), "Used Bash");
  // Holds the number of Norl tools that have their own wording, so adding or removing one means
  // changing this number too.
  EXPECT_EQ(StepWords::norl().size(), 20u);
}

TEST(HandoffEventTest, ClaudeLines) {
  struct Case {
    const char* name;
    const char* line;
    Events events;
  };
  // Parts of a message give events in their order, but ToolSearch and thinking give none. In the
  // denials case Bash is listed twice and reported once, the entry that is no object is skipped,
  // and the names are put into plain words; the denial comes before the result. Only the server
  // named norl matters at the start, so the failure of x is passed over.
  const Case cases[] = {
      {"not JSON", "hello", {}},
      {"empty object", "{}", {}},
      {"array", "[1]", {}},
      {"text and two tools",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"Reading it."},
          {"type":"tool_use","name":"mcp__norl__get_conversation"},{"type":"tool_use","name":"ToolSearch"},
          {"type":"tool_use","name":"Bash"},{"type":"thinking"}]}})",
       {E::progress("Reading it."), E::step("Read the conversation"), E::step("Used Bash")}},
      {"blank text",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}})",
       {}},
      {"error flag wins over subtype",
       R"({"type":"result","is_error":true,"subtype":"success","result":"x"})",
       {E::result(false, "x")}},
      {"no subtype is success", R"({"type":"result"})", {E::result(true, std::nullopt)}},
      {"other subtype fails",
       R"({"type":"result","subtype":"error_max_turns"})",
       {E::result(false, std::nullopt)}},
      {"denials once each",
       R"({"type":"result","subtype":"success","permission_denials":[{"tool_name":"Bash"},
          {"tool_name":"Bash"},{"tool_name":"mcp__norl__send_draft"},"odd"],"result":"Done"})",
       {E::denied({"Bash", "Sent the reply"}), E::result(true, "Done")}},
      {"server failed",
       R"({"type":"system","subtype":"init","mcp_servers":[{"name":"x","status":"failed"},
          {"name":"norl","status":"failed"}]})",
       {E::error("Norl's server did not connect (failed)")}},
      {"server connected",
       R"({"type":"system","subtype":"init","mcp_servers":[{"name":"norl","status":"connected"}]})",
       {}},
      {"no norl server", R"({"type":"system","subtype":"init","mcp_servers":[]})", {}},
      {"tool results", R"({"type":"user","message":{"content":[]}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClaudeStreamParser::parse(c.line), c.events);
  }
}

TEST(HandoffEventTest, CodexLines) {
  struct Case {
    const char* name;
    const char* line;
    Events events;
  };
  // A tool call gives its step when it starts, so its completion adds nothing unless it failed.
  // Messages work the other way round and count only when completed. The kind of an item may stand
  // under "type" or "item_type", and missing names become "?" in a step and "a tool" in an error.
  // An error message that is itself JSON is unpacked: the nested text yields "quota gone".
  const Case cases[] = {
      {"norl tool started",
       R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"norl","tool":"annotate"}})",
       {E::step("Left a note")}},
      {"other tool started, kind as item_type",
       R"({"type":"item.started","item":{"item_type":"mcp_tool_call","server":"gh","tool":"list_prs"}})",
       {E::step("Used gh: list prs")}},
      {"tool without names",
       R"({"type":"item.started","item":{"type":"mcp_tool_call"}})",
       {E::step("Used ?: ?")}},
      {"tool failed",
       R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"save_draft","status":"failed",
          "error":{"message":"Invalid: no body"}}})",
       {E::error("save_draft: Invalid: no body")}},
      {"tool failed with a text error",
       R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"failed","error":"boom"}})",
       {E::error("a tool: boom")}},
      {"tool completed",
       R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"save_draft","status":"completed"}})",
       {}},
      {"message",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"Done."}})",
       {E::progress("Done.")}},
      {"message started",
       R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})",
       {}},
      {"command",
       R"({"type":"item.started","item":{"type":"command_execution"}})",
       {E::step("Ran a command")}},
      {"search",
       R"({"type":"item.started","item":{"type":"web_search"}})",
       {E::step("Searched the web")}},
      {"error item",
       R"({"type":"item.completed","item":{"type":"error","message":"hm"}})",
       {E::error("hm")}},
      {"turn completed", R"({"type":"turn.completed"})", {E::result(true, std::nullopt)}},
      {"turn failed with a JSON body",
       R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota gone\"}}"}})",
       {E::error("quota gone"), E::result(false, std::nullopt)}},
      {"turn failed without error",
       R"({"type":"turn.failed"})",
       {E::error("The run failed"), E::result(false, std::nullopt)}},
      {"stream error",
       R"({"type":"error","message":"{\"message\":\"flat\"}"})",
       {E::error("flat")}},
      {"thread started", R"({"type":"thread.started"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexStreamParser::parse(c.line), c.events);
  }
  // Text that looks like JSON but does not parse is handed back unchanged, so a message is not
  // lost.
  EXPECT_EQ(CodexStreamParser::plain("{not json"), "{not json");
}

}  // namespace
}  // namespace norl
