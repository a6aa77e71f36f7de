#pragma once

// Which MCP servers the owner configured for the two agent programs: Claude Code's
// "~/.claude.json" (its top-level "mcpServers") and Codex's "config.toml" in $CODEX_HOME, or in
// "~/.codex" when that is not set (the keys of its table "mcp_servers"). Norl's own server, "norl", is never reported.
// Nothing here writes or throws.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/mcp/JSONValue.h"

namespace norl {

struct ServerDiscovery {
  // The name Norl's own server has in every configuration Norl writes.
  static constexpr std::string_view ownServer = "norl";

  // Claude Code's server names, sorted.
  [[nodiscard]] static std::vector<std::string> claudeCode(const std::filesystem::path& home);
  // The definitions (JSON objects, unchanged) of the asked names that Claude Code defines.
  [[nodiscard]] static std::map<std::string, JSONValue> claudeCodeDefinitions(
      const std::filesystem::path& home, const std::vector<std::string>& names);
  // The server names of a Codex configuration text (the keys of its table "mcp_servers", however
  // written), sorted; none, logged, when the text is not TOML, and then problem (when given)
  // says why.
  [[nodiscard]] static std::vector<std::string> codexServers(std::string_view configText,
                                                             std::string* problem = nullptr);
  // Where Codex reads its configuration: $CODEX_HOME/config.toml when CODEX_HOME is set, else
  // home/.codex/config.toml.
  [[nodiscard]] static std::filesystem::path codexConfigPath(const std::filesystem::path& home);
  // The text of the Codex configuration, or nothing when it cannot be read.
  [[nodiscard]] static std::optional<std::string> codexConfig(const std::filesystem::path& home);
  // The server names of the Codex configuration a run reads. Nothing and the reason when the
  // file is there but cannot be read or is not TOML (no run may start then: the servers it
  // names could not be switched off); none when there is no file.
  [[nodiscard]] static std::vector<std::string> codexServersForRun(
      const std::filesystem::path& home, std::string& problem);
  // The "-c" option that switches a Codex server off for one run. Codex splits the option's key
  // at every "." and takes each piece as written (quotes included), so the name goes in as it
  // is; a name with a ".", a "=" or a control character cannot be named there, and gives
  // nothing.
  [[nodiscard]] static std::optional<std::string> codexSwitchOff(std::string_view name);
};

}  // namespace norl
