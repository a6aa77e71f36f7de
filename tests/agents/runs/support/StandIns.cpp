/*
 * Builds the throw-away home and the shell scripts that take the place of real programs, and gives
 * tests ways to watch their effects. Scripts go through writeScript, which makes them executable;
 * tests then read their logs or poll for a state with eventually.
 */
#include "agents/runs/support/StandIns.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace norl::test {

TempHome::TempHome() {
  std::string templ = (fs::temp_directory_path() / "norl-runs-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  // mkdtemp has put the real name into templ. Resolving links here lets tests compare this path
  // with resolved ones.
  path_ = fs::canonical(templ);
}

TempHome::~TempHome() {
  std::error_code ec;
  // The error code keeps the destructor from throwing. Links inside are removed without touching
  // their targets.
  fs::remove_all(path_, ec);
}

void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  {
    // The block closes the stream first: Linux refuses to run a file still open for writing.
    std::ofstream out(path, std::ios::trunc);
    out << body;
  }
  ::chmod(path.c_str(), 0755);
}

void installStandIn(const fs::path& path, const std::string& program) {
  const fs::path script = fs::path(NORL_SOURCE_DIR) / "tests/agents/runs/standin/agent.py";
  // exec keeps the process id, so a signal to the started process reaches Python, not a waiting
  // sh.
  writeScript(path, "#!/bin/sh\nexec python3 '" + script.string() + "' " + program + " \"$@\"\n");
}

void writeShell(const fs::path& path, const std::string& commandV, const std::string& pathAnswer,
                const fs::path& log) {
  // The shell's second argument is the command, as in `-lc 'command -v codex'`, so $2 picks the
  // answer.
  writeScript(path,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  log.string() +
                  "'\n"
                  "echo 'Welcome back'\n"
                  "case \"$2\" in\n"
                  "  'command -v '*) printf '%s\\n' '" +
                  commandV +
                  "' ;;\n"
                  "  printf*) printf '\\n%s' '" +
                  pathAnswer +
                  "' ;;\n"
                  "esac\n");
}

size_t lineCount(const fs::path& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  // The program's name stands in parentheses and may itself hold one: in "42 (a) b) S" the last
  // one counts, and the state is two characters on.
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z' &&
         content[close + 2] != 'X';
}

bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try counts a change made during the final sleep.
  return test();
}

}  // namespace norl::test
