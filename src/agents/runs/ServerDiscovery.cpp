/*
 * Reads the configuration files of the two agent programs and extracts the servers they name,
 * leaving out ownServer. For Claude Code a failure simply means no servers, with a log line when
 * the text is there but is not a JSON object. For a Codex run the outcome matters more: an empty
 * list can mean no servers or an unreadable file, and only problem tells them apart, so a caller
 * has to look at it before using the list.
 */
#include "agents/runs/ServerDiscovery.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "agents/runs/RunText.h"
#include "core/util/HeldFiles.h"
#include "core/util/Log.h"

namespace fs = std::filesystem;

namespace norl {

namespace {

// Never a file of Norl's own store, whatever link leads there (see heldFiles).
std::optional<std::string> readFile(const fs::path& path) {
  return heldFiles::readUnheld(path.string(), heldFiles::Links::follow,
                               std::numeric_limits<size_t>::max());
}

// The top-level object of ~/.claude.json; nothing (silently) when the file is missing, nothing
// with the given log line when it is not a JSON object.
std::optional<JSONValue> claudeConfig(const fs::path& home, std::string_view complaint) {
  auto text = readFile(home / ".claude.json");
  if (!text) return std::nullopt;
  try {
    JSONValue v = JSONValue::parse(*text);
    // Valid JSON that is not an object, such as an array, falls through to the same log line as a
    // parse error.
    if (v.isObject()) return v;
  } catch (const JSONParseError&) {
  }
  Log::handoff.error(complaint);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ServerDiscovery::claudeCode(const fs::path& home) {
  auto config = claudeConfig(home, "Could not read the server names in ~/.claude.json");
  std::vector<std::string> names;
  if (!config) return names;
  if (const JSONValue* servers = config->find("mcpServers"); servers && servers->isObject())
    for (const auto& [name, definition] : *servers->objectValue())
      if (name != ownServer) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, JSONValue> ServerDiscovery::claudeCodeDefinitions(
    const fs::path& home, const std::vector<std::string>& names) {
  std::map<std::string, JSONValue> out;
  // Returns before the file is read, so asking for nothing cannot log a complaint.
  if (names.empty()) return out;
  auto config = claudeConfig(home, "Could not read the servers in ~/.claude.json");
  if (!config) return out;
  const JSONValue* servers = config->find("mcpServers");
  if (!servers || !servers->isObject()) return out;
  for (const auto& name : names) {
    if (name == ownServer) continue;
    // A name that is not defined, or whose definition is not an object, is left out of the result
    // without a log line.
    if (const JSONValue* d = servers->find(name); d && d->isObject()) out.emplace(name, *d);
  }
  return out;
}

std::vector<std::string> ServerDiscovery::codexServers(std::string_view configText,
                                                       std::string* problem) {
  std::vector<std::string> names;
  toml::table config;
  try {
    config = toml::parse(configText);
  } catch (const toml::parse_error& e) {
    Log::handoff.error("Could not read the servers in Codex's configuration: %{public}s",
                       std::string(e.description()));
    // problem is written only on failure; codexServersForRun relies on this and takes a reason
    // still empty as success.
    if (problem) *problem = std::string(e.description());
    return names;
  }
  // Tables, dotted keys and inline tables all end up as keys of one table.
  if (const toml::table* servers = config["mcp_servers"].as_table())
    for (const auto& [key, value] : *servers) {
      // Only the key counts: an entry is listed whatever its value is. An empty key is skipped,
      // and codexSwitchOff could not name it either.
      const std::string name(key.str());
      if (!name.empty() && name != ownServer) names.push_back(name);
    }
  std::sort(names.begin(), names.end());
  return names;
}

fs::path ServerDiscovery::codexConfigPath(const fs::path& home) {
  const char* codexHome = std::getenv("CODEX_HOME");
  // A CODEX_HOME that is set but empty counts as not set.
  if (codexHome && *codexHome) return fs::path(codexHome) / "config.toml";
  return home / ".codex/config.toml";
}

std::optional<std::string> ServerDiscovery::codexConfig(const fs::path& home) {
  return readFile(codexConfigPath(home));
}

std::vector<std::string> ServerDiscovery::codexServersForRun(const fs::path& home,
                                                             std::string& problem) {
  const fs::path path = codexConfigPath(home);
  std::error_code ec;
  // A missing file is no error for exists, so it returns no names and leaves problem untouched.
  // When the check itself fails, for example on a directory that may not be searched, ec is set
  // and the read below decides, so the failure is reported rather than taken for a missing file.
  if (!fs::exists(path, ec) && !ec) return {};
  const std::optional<std::string> text = readFile(path);
  std::string why;
  std::vector<std::string> names;
  if (!text)
    why = "it cannot be read";
  else
    names = codexServers(*text, &why);
  if (!why.empty())
    problem = "Codex's configuration " + path.string() +
              " could not be read, so the servers it names cannot be switched off for the run: " +
              why;
  return names;
}

std::optional<std::string> ServerDiscovery::codexSwitchOff(std::string_view name) {
  const bool nameable = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    // As a signed char, a byte of a non-ASCII character would be negative and pass for a control
    // character; unsigned, such names stay nameable.
    const auto u = static_cast<unsigned char>(c);
    return c == '.' || c == '=' || u < 0x20 || u == 0x7f;
  });
  if (!nameable) return std::nullopt;
  // "docs" gives "mcp_servers.docs.enabled=false"; "a.b" was turned away above, as its dot would
  // split the key.
  return "mcp_servers." + std::string(name) + ".enabled=false";
}

}  // namespace norl
