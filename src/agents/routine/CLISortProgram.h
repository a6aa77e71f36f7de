#pragma once

// Sorting through Claude Code or Codex: one run per prompt in a fresh folder, read-only by
// construction (no tools, no MCP servers, no token; Codex in its read-only sandbox with every
// configured server switched off), with the answer read back and every failure classified.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/routine/SortProgram.h"
#include "agents/runs/ChildProcess.h"

namespace norl {

class CLILocator;

// One finished program run with both outputs kept (standard output up to a cap, standard error
// its tail).
struct ProgramRun {
  struct Output {
    int32_t status = 0;
    std::string stdoutText;
    std::string stderrText;
    bool timedOut = false;
  };
  static constexpr size_t maxStdoutBytes = 8 * 1024 * 1024;
  static constexpr size_t stderrKeep = 64 * 1024;

  // Nothing when the program could not start. Past the time limit the program gets SIGTERM, and
  // SIGKILL 2 s later, with its whole group.
  [[nodiscard]] static std::optional<Output> run(
      const std::string& program, const std::vector<std::string>& arguments,
      const Environment& environment, const std::optional<std::filesystem::path>& directory,
      double timeoutSeconds,
      const std::function<void(const std::shared_ptr<ChildProcess>&)>& started = {});
};

class CLISortProgram final : public SortProgram {
 public:
  CLISortProgram(CLILocator& locator, std::filesystem::path baseDirectory,
                 std::filesystem::path home, double timeoutSeconds = 300);

  std::string ask(const std::string& prompt, AgentClient client,
                  const std::optional<std::string>& model) override;
  std::shared_ptr<ChildProcess> startSignIn(AgentClient client) override;
  void cancel() override;

  [[nodiscard]] static std::vector<std::string> arguments(
      AgentClient client, const std::string& prompt, const std::optional<std::string>& model,
      const std::filesystem::path& folder, const std::vector<std::string>& codexServers);
  // The answer of a finished run; throws SortFailure.
  [[nodiscard]] static std::string read(AgentClient client, int32_t status,
                                        const std::string& stdoutText,
                                        const std::string& stderrText,
                                        const std::string& answerFile);
  [[nodiscard]] static SortFailure classify(const std::string& text,
                                            std::optional<int64_t> httpStatus,
                                            const std::string& fallback);

  [[nodiscard]] CLILocator& locator() { return locator_; }
  [[nodiscard]] const std::filesystem::path& baseDirectory() const { return baseDirectory_; }

 private:
  CLILocator& locator_;
  std::filesystem::path baseDirectory_;
  std::filesystem::path home_;
  double timeout_;

  std::mutex lock_;  // guards running_ and cancelled_
  std::shared_ptr<ChildProcess> running_;
  bool cancelled_ = false;
};

}  // namespace norl
