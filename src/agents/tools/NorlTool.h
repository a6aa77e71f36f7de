#pragma once

// The frame every agent tool stands in: the tool record with its level and hints, the entry it
// becomes in a tools/list reply, the per-call context, and the builders of input schemas.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/mcp/JSONValue.h"
#include "agents/tools/ToolArgs.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentLevel.h"
#include "core/models/AgentRecord.h"
#include "core/util/Clock.h"

namespace norl {

class NorlStore;
class ReadRecorder;
class SeenDrafts;
struct ToolDocuments;
// The workspace facade of core. Tools change data only through it; the agent side carries it as an
// opaque pointer so the server and the handler do not depend on its header.
class Workspace;

struct ToolAnnotations {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;
};

// One tool call's context: the workspace and the calling agent as read at the start of the call.
struct ToolContext {
  Workspace* workspace = nullptr;
  NorlStore* store = nullptr;
  AgentRecord agent;
  const Clock* clock = &SystemClock::shared();
  // The folder that holds the store and its "handoff" and "attachments" folders.
  std::string dataFolder;
  // Saves read entries off the calling thread; without one they are saved before recordRead
  // returns.
  ReadRecorder* reads = nullptr;
  // Accounts and calendars kept decoded across calls; without it they are decoded on every read.
  ToolDocuments* decoded = nullptr;
  // The draft versions each agent last saved or was shown; without it a send that names no
  // version sends the draft as it is.
  SeenDrafts* seenDrafts = nullptr;

  // Writes an Activity entry of kind read for the agent; a failed save is only logged.
  void recordRead(const std::string& summary,
                  std::optional<std::string> target = std::nullopt) const;
  // Returns once every read entry recorded so far is in the store.
  void flushReads() const;
  // The read entries recorded and not in the store yet, oldest first.
  [[nodiscard]] std::vector<ActivityEntry> unsavedReads() const;
};

struct NorlTool {
  // May run on any thread, concurrently with other calls. Throws ToolError, the workspace's errors,
  // or anything else (worded by the MCP handler).
  using Run = std::function<JSONValue(const ToolArgs&, const ToolContext&)>;

  std::string name;
  std::string title;
  std::string description;
  AgentLevel level = AgentLevel::read;
  JSONValue schema;
  ToolAnnotations annotations;
  Run run;

  // The tool's entry of a tools/list reply.
  [[nodiscard]] JSONValue definition() const;
};

// Builders of the tools' input schemas.
struct ToolSchema {
  using Properties = std::vector<std::pair<std::string, JSONValue>>;
  // "type" object with the properties; "required" only when names are given.
  [[nodiscard]] static JSONValue object(const Properties& properties,
                                        const std::vector<std::string>& required = {});
  [[nodiscard]] static JSONValue string(std::string_view description);
  [[nodiscard]] static JSONValue boolean(std::string_view description);
  [[nodiscard]] static JSONValue date(std::string_view description);
  [[nodiscard]] static JSONValue integer(std::string_view description,
                                         std::optional<int64_t> minimum = std::nullopt,
                                         std::optional<int64_t> maximum = std::nullopt);
  [[nodiscard]] static JSONValue strList(std::string_view description);
  [[nodiscard]] static JSONValue oneOf(const std::vector<std::string>& values,
                                       std::string_view description);
  // The shared "limit" property: 1 to 50, default 20.
  [[nodiscard]] static const JSONValue& limitProp();
  // Reads every argument the schema declares with the accessor of its type (integer, boolean,
  // string, list of strings), so a value of another kind is refused with the sentence naming it
  // whichever way the tool goes; a tool checks the values themselves.
  static void check(const JSONValue& schema, const ToolArgs& args);
};

}  // namespace norl
