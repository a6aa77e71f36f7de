/*
 * Launches the running executable again as a child process, found through Linux's /proc/self/exe.
 * Only standard output is redirected; the child's standard error stays the parent's. The caller
 * has to wait for the returned pid.
 */
#include "core/support/SpawnSelf.h"

#include <fcntl.h>
#include <spawn.h>

#include <filesystem>

extern char** environ;

namespace norl::test {

pid_t spawnSelf(const std::string& filter, const std::vector<std::string>& extraEnv) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string flag = "--gtest_filter=" + filter;
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, since growing it could move the strings they
  // point into.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

}  // namespace norl::test
