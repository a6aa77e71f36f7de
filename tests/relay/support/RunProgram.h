#pragma once

#include <map>
#include <string>

namespace norl::relay::test {

struct ProgramRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Runs the program with exactly this environment and this standard input, and waits for its end.
ProgramRun runProgram(const std::string& path, const std::map<std::string, std::string>& env,
                      const std::string& input);

}  // namespace norl::relay::test
