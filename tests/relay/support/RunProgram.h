#pragma once

#include <map>
#include <string>

namespace norl::relay::test {

struct ProgramRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  // The most memory it held at once (its peak resident set), read while it still runs: only
  // when the run was asked to wait for its answers.
  long peakKiB = 0;
};

// Runs the program with exactly this environment and this standard input, and waits for its end.
// With answers > 0 standard input stays open until that many lines came out, and the program's
// peak memory is read then.
ProgramRun runProgram(const std::string& path, const std::map<std::string, std::string>& env,
                      const std::string& input, size_t answers = 0);

}  // namespace norl::relay::test
