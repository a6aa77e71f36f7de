#pragma once

// A process group named so that a later process can tell whether it is still the same one: the
// group's id, this boot's id and the start time of the group's first process.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norl::ProcessGroup {

// The name of the group led by pid; nothing when the process cannot be read.
[[nodiscard]] std::optional<std::string> name(pid_t pid);
// SIGKILL to the named group when it is still that group: same boot, and its first process is
// either gone (then no new group can have its id while a member lives) or started at the same
// time. True when a signal was sent.
bool killLeftover(const std::string& name);
// SIGKILL to every process this user may read whose starting environment holds variable with a
// value that matches, until none is left: what a run left in other groups and sessions after its
// holder went too still carries the run's variables. Returns how many were killed.
int killCarrying(std::string_view variable, const std::function<bool(std::string_view)>& matches);

}  // namespace norl::ProcessGroup
