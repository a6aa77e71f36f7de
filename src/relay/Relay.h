#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "relay/HttpClient.h"

namespace norl::relay {

inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:4317/mcp";
inline constexpr int kExitBadUrl = 64;

// Where the relay writes: each call is one whole write of the bytes given.
struct RelayOutput {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
};

// Runs the relay: start-up from the environment, then one POST per line of input until it ends.
// Returns the exit status.
int runRelay(const std::map<std::string, std::string>& env, std::istream& input,
             const RelayOutput& output, const Timeouts& timeouts = {});

// NORL_URL when set and not empty, unchanged; otherwise the default endpoint.
[[nodiscard]] std::string endpointText(const std::map<std::string, std::string>& env);

// "norl-mcp-relay: " + message + LF, for standard error.
[[nodiscard]] std::string logLine(std::string_view message);

// The id of a line that is a JSON-RPC request; nothing for notifications, answers, batches and
// lines that are not JSON.
[[nodiscard]] std::optional<nlohmann::json> requestId(std::string_view line);

// The compact JSON-RPC error answer (code -32000) for a request; empty when it cannot be written.
[[nodiscard]] std::string errorAnswer(const nlohmann::json& id, std::string_view message);

// The relay's own answer to a line Norl did not answer: an error for a request; for a batch, an
// array with an error for each request in it (none when it holds only notifications and
// answers); an error with a null id for a line that is not a JSON-RPC message or batch at all.
// Empty when nothing is to be written.
[[nodiscard]] std::string errorAnswers(std::string_view line, std::string_view message);

// The bytes without any CR or LF, plus one LF; empty when nothing remains.
[[nodiscard]] std::string outputLine(std::string_view bytes);

}  // namespace norl::relay
