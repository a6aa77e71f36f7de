#pragma once

// Finds and probes the two agent programs Norl starts itself, Claude Code ("claude") and Codex
// ("codex"): where the program is, its version, whether the owner is signed in to it, and the
// PATH the owner's login shell would give it. Lookups are cached until forget(); Claude Desktop
// and other clients have no program and nothing is cached for them.
//
// Every operation may block its caller for seconds while short child processes run, so callers
// stay off the main thread. None throws.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/runs/ChildProcess.h"
#include "core/models/AgentClient.h"
#include "core/models/RoutineState.h"

namespace norl {

class CLILocator {
 public:
  struct RunResult {
    int32_t status = 0;
    std::string output;
  };

  // shell: the owner's login shell, asked for program paths and the login PATH.
  explicit CLILocator(std::filesystem::path home, std::string shell = ownerLoginShell());

  [[nodiscard]] const std::filesystem::path& home() const { return home_; }

  [[nodiscard]] std::optional<std::string> path(AgentClient client);
  [[nodiscard]] std::optional<std::string> version(AgentClient client);
  [[nodiscard]] std::string loginPath();
  // missing, signedOut or ready; never cached.
  [[nodiscard]] AssistantStatus assistantStatus(AgentClient client);
  // The last line of the status command's answer when the program says plainly that the owner is
  // not signed in; nothing when it says they are, cannot tell, does not answer or is missing.
  [[nodiscard]] std::optional<std::string> signedOutLine(AgentClient client);
  void forget();

  // Runs a program briefly: nothing when it could not start or ran past the time limit (it is
  // then sent SIGTERM with its group). environment: the whole environment, inherited when absent.
  [[nodiscard]] static std::optional<RunResult> run(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::optional<Environment>& environment,
                                                    double timeoutSeconds, bool withStderr);
  // This process's environment without the variables that would make a program think it runs
  // inside another agent session, with PATH set to path.
  [[nodiscard]] static Environment cleanEnvironment(const std::string& path);
  // The first non-empty line of "--version", trimmed; nothing when it fails.
  [[nodiscard]] static std::optional<std::string> versionLine(const std::string& program,
                                                              const std::string& path);
  // The numbers of the first dotted version in the line ("tool 1.2.10 (build 7)" gives 1, 2, 10).
  [[nodiscard]] static std::vector<int64_t> versionKey(const std::optional<std::string>& line);
  // Whether a status command's output says the owner is signed in; nothing when undecided.
  [[nodiscard]] static std::optional<bool> signedIn(AgentClient client, std::string_view output);
  [[nodiscard]] static std::vector<std::string> statusArguments(AgentClient client);
  [[nodiscard]] static std::vector<std::string> signInArguments(AgentClient client);
  [[nodiscard]] static std::optional<std::string_view> programName(AgentClient client);
  // The login shell from the password database, else /bin/bash.
  [[nodiscard]] static std::string ownerLoginShell();

  // Folders under home searched after the shell's answer, in order.
  static constexpr std::string_view candidateFolders[] = {".local/bin", ".claude/local",
                                                          ".npm-global/bin", ".bun/bin"};
  static constexpr std::string_view fixedPrefixes[] = {"/opt/homebrew/bin/", "/usr/local/bin/"};

 private:
  [[nodiscard]] std::vector<std::string> candidates(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> appCopies(std::string_view name) const;

  std::filesystem::path home_;
  std::string shell_;
  std::mutex lock_;  // guards the caches; never held while a child runs
  std::map<AgentClient, std::optional<std::string>> paths_;
  std::map<AgentClient, std::optional<std::string>> versions_;
  std::optional<std::string> cachedLoginPath_;
};

}  // namespace norl
