#include "relay/support/RunProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace norl::relay::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

ProgramRun runProgram(const std::string& path, const std::map<std::string, std::string>& env,
                      const std::string& input, size_t answers) {
  // Files rather than pipes: no chance of a deadlock between the three streams.
  std::string folderTemplate =
      (std::filesystem::temp_directory_path() / "norl-relay-run-XXXXXX").string();
  if (!::mkdtemp(folderTemplate.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path folder = folderTemplate;
  const auto in = folder / "in", out = folder / "out", err = folder / "err";
  int feed[2] = {-1, -1};
  if (answers == 0) {
    std::ofstream(in, std::ios::binary) << input;
  } else if (::pipe2(feed, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (answers == 0)
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");

  ProgramRun run;
  if (answers > 0) {
    ::close(feed[0]);
    std::thread writer([&] {
      for (std::string_view rest = input; !rest.empty();) {
        const ssize_t n = ::write(feed[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    });
    writer.join();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lines = [&] {
      const std::string text = readFile(out);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    while (lines() < answers && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) run.peakKiB = std::stol(line.substr(6));
    ::close(feed[1]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(out);
  run.err = readFile(err);
  std::filesystem::remove_all(folder);
  return run;
}

}  // namespace norl::relay::test
