#pragma once

// Stand-in agent programs and a stand-in login shell for the agent-run tests, written into a
// throw-away home folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace norl::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes an executable script.
void writeScript(const std::filesystem::path& path, const std::string& body);
// Installs the stand-in "claude" or "codex" at path: a wrapper around standin/agent.py.
void installStandIn(const std::filesystem::path& path, const std::string& program);
// A login shell that answers `command -v NAME` with commandV (for any name) and the PATH query
// with pathAnswer, printing noise first as start-up files do, and appends one line per call to
// log.
void writeShell(const std::filesystem::path& path, const std::string& commandV,
                const std::string& pathAnswer, const std::filesystem::path& log);
// Lines of a text file; 0 when it is missing.
size_t lineCount(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
// True while the process exists and is not a zombie.
bool alive(pid_t pid);
// Polls until the test holds or the time runs out; returns the last answer. The default limit only
// stops a hung test: on a loaded machine the programs a test starts take many times their usual time.
bool eventually(const std::function<bool()>& test,
                std::chrono::milliseconds limit = std::chrono::seconds(180));

}  // namespace norl::test
