#include "agents/runs/ProcessGroup.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace norl::ProcessGroup {

namespace {

std::optional<std::string> bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!(in >> id)) return std::nullopt;
  return id;
}

// The start time (clock ticks after boot) in /proc/PID/stat; nothing when the process is gone.
std::optional<std::string> startTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it start with the third.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  constexpr size_t kStartTime = 22 - 3;
  if (fields.size() <= kStartTime) return std::nullopt;
  return fields[kStartTime];
}

}  // namespace

std::optional<std::string> name(pid_t pid) {
  const auto boot = bootId();
  const auto start = startTicks(pid);
  if (!boot || !start || pid <= 1) return std::nullopt;
  return std::to_string(pid) + " " + *boot + " " + *start;
}

bool killLeftover(const std::string& text) {
  std::istringstream in(text);
  long long pgid = 0;
  std::string boot, start;
  if (!(in >> pgid >> boot >> start) || pgid <= 1) return false;
  if (bootId() != boot) return false;
  if (const auto now = startTicks(static_cast<pid_t>(pgid)); now && *now != start) return false;
  return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

}  // namespace norl::ProcessGroup
