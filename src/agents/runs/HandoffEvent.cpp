/*
 * Reads a line of agent output in three moves: parse it as a JSON object, branch on its "type"
 * member, and build events from the members that branch knows. Both parsers share the small lookup
 * helpers, so a line of another shape ends in a default or an empty list. Tool calls pass through
 * StepWords for their wording, and agent prose through textEvent, which sorts it by length.
 * Nothing is kept between calls; the order of the returned events carries meaning, because
 * HandoffRunner::apply counts errors and takes the latest text in that order.
 */
#include "agents/runs/HandoffEvent.h"

#include <algorithm>

#include "agents/mcp/JSONValue.h"
#include "agents/runs/RunText.h"

namespace norl {

namespace {

// Valid JSON that is not an object, such as a bare number or array, is turned away like a parse
// error, so callers can look up members without checking again.
std::optional<JSONValue> objectLine(std::string_view line) {
  try {
    JSONValue v = JSONValue::parse(line);
    if (v.isObject()) return v;
  } catch (const JSONParseError&) {
  }
  return std::nullopt;
}

// Gives nothing when the key is absent, which lets callers chain value_or defaults or compare the
// result directly with a literal.
std::optional<std::string> stringMember(const JSONValue& v, std::string_view key) {
  if (const JSONValue* m = v.find(key)) return m->stringValue();
  return std::nullopt;
}

std::string spaced(std::string_view tool) {
  std::string out(tool);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace

std::optional<HandoffEvent> textEvent(std::string_view text) {
  std::string t = runtext::trimmed(text);
  if (t.empty()) return std::nullopt;
  // The length is taken after trimming, and 200 itself still counts as short. A blank line inside
  // makes even a brief message text, since it then has more than one paragraph.
  if (runtext::length(t) > 200 || t.find("\n\n") != std::string::npos)
    return HandoffEvent::textOf(std::move(t));
  return HandoffEvent::progress(std::move(t));
}

// The transparent comparator std::less<> lets describe look up a string_view without building a
// string first. The map is built once, on the first call.
const std::map<std::string, std::string, std::less<>>& StepWords::norl() {
  static const std::map<std::string, std::string, std::less<>> words{
      {"get_today", "Looked at Today"},
      {"list_accounts", "Listed the accounts"},
      {"search_conversations", "Searched the mail"},
      {"get_conversation", "Read the conversation"},
      {"get_attachment", "Opened an attachment"},
      {"list_events", "Looked at the calendar"},
      {"get_event", "Read the event"},
      {"find_free_time", "Looked for free time"},
      {"list_activity", "Checked the activity"},
      {"update_conversations", "Sorted the conversation"},
      {"save_draft", "Wrote a draft"},
      {"delete_draft", "Deleted a draft"},
      {"add_today_item", "Added an item to Today"},
      {"resolve_today_item", "Marked an item done"},
      {"annotate", "Left a note"},
      {"create_hold", "Placed a hold"},
      {"undo", "Undid a change"},
      {"send_draft", "Sent the reply"},
      {"respond_to_invite", "Answered the invite"},
      {"save_event", "Saved the event"},
  };
  return words;
}

// A tool of the norl server that has no entry in the map falls through to the general form: "norl"
// and "foo_bar" give "Used norl: foo bar".
std::string StepWords::describe(std::string_view server, std::string_view tool) {
  if (server == "norl") {
    const auto& words = norl();
    if (auto it = words.find(tool); it != words.end()) return it->second;
  }
  return "Used " + std::string(server) + ": " + spaced(tool);
}

std::string StepWords::describe(std::string_view claudeTool) {
  static constexpr std::string_view mcp = "mcp__";
  if (!claudeTool.starts_with(mcp)) return "Used " + std::string(claudeTool);
  // For "mcp__norl__save_draft" the rest is "norl__save_draft" and the split is at 4, giving
  // server "norl" and tool "save_draft". The first "__" decides, so a later one stays in the tool
  // name. Without a second separator the whole rest is shown as the tool.
  const std::string_view rest = claudeTool.substr(mcp.size());
  const auto split = rest.find("__");
  if (split == std::string_view::npos) return "Used " + std::string(rest);
  return describe(rest.substr(0, split), rest.substr(split + 2));
}

std::vector<HandoffEvent> ClaudeStreamParser::parse(std::string_view line) {
  std::vector<HandoffEvent> events;
  const auto v = objectLine(line);
  if (!v) return events;
  const auto type = stringMember(*v, "type");
  if (!type) return events;

  if (*type == "assistant") {
    const JSONValue* message = v->find("message");
    const JSONValue* content = message ? message->find("content") : nullptr;
    if (!content || !content->isArray()) return events;
    for (const JSONValue& block : *content->arrayValue()) {
      if (!block.isObject()) continue;
      const auto blockType = stringMember(block, "type");
      if (blockType == "text") {
        if (auto t = stringMember(block, "text"))
          if (auto e = textEvent(*t)) events.push_back(std::move(*e));
      } else if (blockType == "tool_use") {
        // ToolSearch calls are left out of the step list.
        if (auto name = stringMember(block, "name"); name && *name != "ToolSearch")
          events.push_back(HandoffEvent::step(StepWords::describe(*name)));
      }
    }
  } else if (*type == "result") {
    if (const JSONValue* denials = v->find("permission_denials"); denials && denials->isArray()) {
      std::vector<std::string> names;
      for (const JSONValue& d : *denials->arrayValue()) {
        if (!d.isObject()) continue;
        auto tool = stringMember(d, "tool_name");
        if (!tool) continue;
        std::string words = StepWords::describe(*tool);
        // The names are later listed after "Not allowed:", so "Used Bash" is cut to "Bash"; 5 is
        // the length of "Used " with its space.
        if (words.starts_with("Used ")) words.erase(0, 5);
        // A tool refused several times is named once, at the place of its first refusal.
        if (std::find(names.begin(), names.end(), words) == names.end())
          names.push_back(std::move(words));
      }
      if (!names.empty()) events.push_back(HandoffEvent::denied(std::move(names)));
    }
    const JSONValue* isError = v->find("is_error");
    // Success needs both signs: is_error must not be true and subtype must be "success". A missing
    // subtype counts as success, so is_error alone then decides.
    const bool failed = isError && isError->boolValue() == true;
    const std::string subtype = stringMember(*v, "subtype").value_or("success");
    events.push_back(
        HandoffEvent::result(!failed && subtype == "success", stringMember(*v, "result")));
  } else if (*type == "system") {
    if (stringMember(*v, "subtype") != "init") return events;
    const JSONValue* servers = v->find("mcp_servers");
    if (!servers || !servers->isArray()) return events;
    for (const JSONValue& s : *servers->arrayValue()) {
      // Only the entry named "norl" matters; the search ends there, and a connected server gives
      // no event.
      if (!s.isObject() || stringMember(s, "name") != "norl") continue;
      if (auto status = stringMember(s, "status"); status && *status != "connected")
        events.push_back(HandoffEvent::error("Norl's server did not connect (" + *status + ")"));
      break;
    }
  }
  return events;
}

// The nested error.message wins over a top-level message: {"error":{"message":"Too long"}} becomes
// "Too long". Text that does not start with a brace skips the parse.
std::string CodexStreamParser::plain(std::string_view message) {
  if (message.starts_with('{')) {
    if (auto v = objectLine(message)) {
      if (const JSONValue* error = v->find("error"); error && error->isObject())
        if (auto inner = stringMember(*error, "message")) return *inner;
      if (auto own = stringMember(*v, "message")) return *own;
    }
  }
  return std::string(message);
}

std::vector<HandoffEvent> CodexStreamParser::parse(std::string_view line) {
  std::vector<HandoffEvent> events;
  const auto v = objectLine(line);
  if (!v) return events;
  const auto type = stringMember(*v, "type");
  if (!type) return events;

  if (*type == "item.started" || *type == "item.completed") {
    // A tool call, command or search becomes a step when it starts, so its completion adds no
    // second one. Agent messages are taken on completion instead.
    const bool started = *type == "item.started";
    const JSONValue* item = v->find("item");
    if (!item) return events;
    const std::string kind =
        stringMember(*item, "type").value_or(stringMember(*item, "item_type").value_or(""));
    if (kind == "mcp_tool_call") {
      if (started) {
        events.push_back(
            HandoffEvent::step(StepWords::describe(stringMember(*item, "server").value_or("?"),
                                                   stringMember(*item, "tool").value_or("?"))));
      } else if (stringMember(*item, "status") == "failed") {
        std::string message = "failed";
        // The error member may be an object with a message or a plain string; with neither, the
        // text stays "failed".
        if (const JSONValue* error = item->find("error")) {
          if (auto inner = stringMember(*error, "message"))
            message = *inner;
          else if (auto text = error->stringValue())
            message = *text;
        }
        events.push_back(
            HandoffEvent::error(stringMember(*item, "tool").value_or("a tool") + ": " + message));
      }
    } else if (kind == "agent_message" || kind == "assistant_message") {
      if (!started)
        if (auto t = stringMember(*item, "text"))
          if (auto e = textEvent(*t)) events.push_back(std::move(*e));
    } else if (kind == "command_execution") {
      if (started) events.push_back(HandoffEvent::step("Ran a command"));
    } else if (kind == "web_search") {
      if (started) events.push_back(HandoffEvent::step("Searched the web"));
    } else if (kind == "error") {
      events.push_back(HandoffEvent::error(stringMember(*item, "message").value_or("error")));
    }
  } else if (*type == "turn.completed") {
    // No result text comes with this event, so the last agent message remains the run's last text.
    events.push_back(HandoffEvent::result(true, std::nullopt));
  } else if (*type == "turn.failed") {
    std::optional<std::string> message;
    if (const JSONValue* error = v->find("error")) message = stringMember(*error, "message");
    events.push_back(HandoffEvent::error(message ? plain(*message) : "The run failed"));
    // The error goes first so that its message is already stored as the run's last error when the
    // failed result arrives.
    events.push_back(HandoffEvent::result(false, std::nullopt));
  } else if (*type == "error") {
    auto message = stringMember(*v, "message");
    events.push_back(HandoffEvent::error(message ? plain(*message) : "error"));
  }
  return events;
}

}  // namespace norl
