/*
 * Identifies processes so that they can be found and ended later, even by another run of the app.
 * A process is named by its id, the boot id and its start time, because an id alone can be reused.
 * Killing by that name checks the boot and the start time before it signals the group. A second
 * way needs no name: it searches /proc for processes whose environment carries a given variable.
 */
#include "agents/runs/ProcessGroup.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>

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
  // Start time is field 22 and the list begins with field 3, so its index is 19.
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
  // Group ids 0 and 1 are refused: negated, they would signal the caller's own group or nearly
  // every process.
  if (!(in >> pgid >> boot >> start) || pgid <= 1) return false;
  if (bootId() != boot) return false;
  // A vanished leader does not stop the kill, since other members of its group may live on.
  if (const auto now = startTicks(static_cast<pid_t>(pgid)); now && *now != start) return false;
  return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

int killCarrying(std::string_view variable, const std::function<bool(std::string_view)>& matches) {
  const std::string prefix = std::string(variable) + "=";
  int killed = 0;
  // A process that starts another while the table is read is found in the next round.
  for (int round = 0; round < 10; ++round) {
    int found = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) break;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      pid_t pid = 0;
      // Only wholly numeric entries are processes; "self" is skipped.
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
              name.data() + name.size() ||
          pid <= 1 || pid == ::getpid())
        continue;
      std::ifstream in("/proc/" + std::string(name) + "/environ", std::ios::binary);
      for (std::string item; std::getline(in, item, '\0');) {
        if (!item.starts_with(prefix)) continue;
        if (matches(std::string_view(item).substr(prefix.size())) && ::kill(pid, SIGKILL) == 0)
          ++found;
        // The variable's first entry decides, whether it matched or not.
        break;
      }
    }
    ::closedir(dir);
    killed += found;
    if (found == 0) break;
  }
  return killed;
}

}  // namespace norl::ProcessGroup
