#pragma once

// A process group named so that a later process can tell whether it is still the same one: the
// group's id, this boot's id and the start time of the group's first process.

#include <sys/types.h>

#include <optional>
#include <string>

namespace norl::ProcessGroup {

// The name of the group led by pid; nothing when the process cannot be read.
[[nodiscard]] std::optional<std::string> name(pid_t pid);
// SIGKILL to the named group when it is still that group: same boot, and its first process is
// either gone (then no new group can have its id while a member lives) or started at the same
// time. True when a signal was sent.
bool killLeftover(const std::string& name);

}  // namespace norl::ProcessGroup
