#pragma once

// Turns the body of one authenticated POST into the reply: JSON-RPC 2.0 as MCP uses it, for one
// agent at a time. A tool's failure is never a JSON-RPC error: it is a successful reply whose
// result is marked as an error, so the agent reads the sentence and can try again.

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/mcp/JSONValue.h"
#include "agents/tools/DecodedDocuments.h"
#include "agents/tools/NorlTool.h"
#include "agents/tools/ReadRecorder.h"
#include "agents/tools/SeenDrafts.h"
#include "core/models/AgentRecord.h"
#include "core/util/Clock.h"
#include "core/util/ConditionLog.h"
#include "core/util/Log.h"

namespace norl {

class NorlStore;
class Workspace;
class WorkspaceError;

// The four refusals of the workspace facade, as the handler words them for agents.
enum class WorkspaceRefusal { notFound, notAllowed, paused, invalid };

class MCPHandler {
 public:
  enum class RPCError { parseError, invalidRequest, methodNotFound, invalidParams };
  [[nodiscard]] static int code(RPCError e);

  static constexpr std::array<std::string_view, 4> protocolVersions{"2025-03-26", "2025-06-18",
                                                                    "2025-11-25", "2026-07-28"};
  static constexpr std::string_view defaultProtocolVersion = "2025-11-25";
  // The most messages one batch may hold; a longer batch is refused whole.
  static constexpr size_t kMaxBatchMessages = 100;

  // Reads a refusal out of an exception of another kind a tool threw: its case and detail, or
  // nothing. WorkspaceError is read without it.
  struct Refusal {
    WorkspaceRefusal kind;
    std::string detail;
  };
  using RefusalReader = std::function<std::optional<Refusal>(const std::exception&)>;

  // tools: the table to list and call (NorlTools::all() unless a test gives its own).
  MCPHandler(NorlStore& store, Workspace* workspace, const std::vector<NorlTool>* tools = nullptr,
             const Clock& clock = SystemClock::shared());

  void setRefusalReader(RefusalReader reader) { refusalReader_ = std::move(reader); }

  // The reply bytes, or nothing when there is nothing to answer (the server answers 202).
  // agentIsCurrent: the record was read from the store for this very request (as the server does
  // when it checks the token), so the first tool call does not read it again.
  [[nodiscard]] std::optional<std::string> handle(std::string_view body, const AgentRecord& agent,
                                                  bool agentIsCurrent = false);
  [[nodiscard]] std::optional<JSONValue> handleMessage(const JSONValue& message,
                                                       const AgentRecord& agent);

  [[nodiscard]] JSONValue initialize(const JSONValue* params, const AgentRecord& agent) const;
  // The tools the agent's level allows, in table order.
  [[nodiscard]] std::vector<const NorlTool*> tools(const AgentRecord& agent) const;
  // Never throws.
  [[nodiscard]] JSONValue call(const NorlTool& tool, const JSONValue* arguments,
                               const AgentRecord& agent);
  [[nodiscard]] std::string instructions(const AgentRecord& agent) const;
  // Where the calls' read entries wait to be saved.
  [[nodiscard]] ReadRecorder& reads() { return reads_; }
  // The agent records every request reads, kept decoded.
  [[nodiscard]] DecodedDocuments<AgentRecord>& agents() const { return agents_; }

  [[nodiscard]] static JSONValue error(const JSONValue& id, RPCError e, std::string message);
  [[nodiscard]] static JSONValue toolError(std::string message);
  [[nodiscard]] static std::string plain(WorkspaceRefusal kind, std::string_view detail);
  // A workspace error in the agent's words: the detail after "Not found: ", "Not allowed: " or
  // "Cannot do that: ", or the pause reason alone.
  [[nodiscard]] static std::string plain(const WorkspaceError& error);

 private:
  [[nodiscard]] const NorlTool* named(std::string_view name) const;
  // current: the record as read for this request, taken (and cleared) by the first tool call.
  [[nodiscard]] std::optional<JSONValue> handleMessage(const JSONValue& message,
                                                       const AgentRecord& agent,
                                                       const AgentRecord*& current);
  [[nodiscard]] JSONValue call(const NorlTool& tool, const JSONValue* arguments,
                               const AgentRecord& agent, bool agentIsCurrent);

  NorlStore& store_;
  Workspace* workspace_;
  const std::vector<NorlTool>& tools_;
  const Clock& clock_;
  RefusalReader refusalReader_;
  // Tool calls that fail because the store cannot save for now: logged as it starts and ends.
  ConditionLog storeTrouble_{Log::server, "Tool calls fail: %{public}s (counted until it is over)",
                             "Tool calls work again: %ld failed while the store could not save"};
  mutable DecodedDocuments<AgentRecord> agents_;
  ToolDocuments decoded_;
  SeenDrafts seenDrafts_;
  ReadRecorder reads_;  // last: it stops, saving what is queued, before the rest goes
};

}  // namespace norl
