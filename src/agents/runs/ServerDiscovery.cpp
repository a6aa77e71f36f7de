#include "agents/runs/ServerDiscovery.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "agents/runs/RunText.h"
#include "core/util/Log.h"

namespace fs = std::filesystem;

namespace norl {

namespace {

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The top-level object of ~/.claude.json; nothing (silently) when the file is missing, nothing
// with the given log line when it is not a JSON object.
std::optional<JSONValue> claudeConfig(const fs::path& home, std::string_view complaint) {
  auto text = readFile(home / ".claude.json");
  if (!text) return std::nullopt;
  try {
    JSONValue v = JSONValue::parse(*text);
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
  if (names.empty()) return out;
  auto config = claudeConfig(home, "Could not read the servers in ~/.claude.json");
  if (!config) return out;
  const JSONValue* servers = config->find("mcpServers");
  if (!servers || !servers->isObject()) return out;
  for (const auto& name : names) {
    if (name == ownServer) continue;
    if (const JSONValue* d = servers->find(name); d && d->isObject()) out.emplace(name, *d);
  }
  return out;
}

std::vector<std::string> ServerDiscovery::codexServers(std::string_view configText) {
  static constexpr std::string_view prefix = "[mcp_servers.";
  std::vector<std::string> names;
  for (const auto& raw : runtext::nonEmptyLines(configText)) {
    const std::string_view line = runtext::trimSpacesTabs(raw);
    if (!line.starts_with(prefix) || line.starts_with("[[")) continue;
    const auto close = line.rfind(']');
    if (close == std::string_view::npos || close < prefix.size()) continue;
    const std::string_view inner = line.substr(prefix.size(), close - prefix.size());
    std::string_view key;
    if (inner.starts_with('"')) {
      const auto end = inner.find('"', 1);
      key = inner.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    } else {
      key = inner.substr(0, inner.find('.'));
    }
    key = runtext::trimSpacesTabs(key);
    if (key.empty() || key == ownServer) continue;
    if (std::find(names.begin(), names.end(), key) == names.end()) names.emplace_back(key);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ServerDiscovery::codexConfig(const fs::path& home) {
  return readFile(home / ".codex/config.toml");
}

std::string ServerDiscovery::tomlKey(std::string_view name) {
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    // A control character would end the option's TOML text or change its meaning.
    else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else
      out += c;
  }
  out += '"';
  return out;
}

}  // namespace norl
