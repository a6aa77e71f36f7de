#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace norl::test {

// Starts this test binary again on one filter, with extra environment entries before the inherited
// ones and its standard output quieted; returns the child's pid, or -1 when it could not start.
pid_t spawnSelf(const std::string& filter, const std::vector<std::string>& extraEnv);

}  // namespace norl::test
