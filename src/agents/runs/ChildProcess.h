#pragma once

// Child processes of agent programs. A child is started from an argument list (never a shell
// line), reads the null device as standard input, leads a process group of its own and adopts
// the orphans of what it starts (a child subreaper), so that a stop also reaches the shells and
// servers it started, those that left its group included. When this process dies (killed,
// crashed), the child and all it started end too. The child is the holder program
// (norl-run-holder, beside this one), started without copying this process; it starts the
// program and keeps none of this process's descriptors.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Error.h"
#include "core/util/ThreadPriority.h"

namespace norl {

// The system refused to start the program; what() is its reason ("No such file or directory").
class ChildProcessError : public NorlError {
 public:
  using NorlError::NorlError;
};

using Environment = std::map<std::string, std::string>;

struct ChildOptions {
  enum class Output { discard, pipe, toStdout };

  std::string program;                     // a path; PATH is not searched
  std::vector<std::string> arguments;      // without the program itself
  std::optional<Environment> environment;  // the whole environment; inherited when absent
  std::optional<std::filesystem::path> directory;
  Output stdoutMode = Output::pipe;  // toStdout means the same as pipe here
  Output stderrMode = Output::discard;
  // Agents' programs run below the window (background), whichever thread starts them; normal
  // keeps the starting thread's priority.
  ThreadPriority priority = ThreadPriority::background;
};

class ChildProcess {
 public:
  // Bytes as they arrive; an empty string marks the end of that stream (sent once).
  using Chunk = std::function<void(std::string bytes)>;
  // The termination status: the exit code, or the signal's number when a signal ended it.
  using Exit = std::function<void(int status)>;
  struct Handlers {
    Chunk onStdout;
    Chunk onStderr;
    Exit onExit;
  };

  // Starts the child. The handlers run on the process's own reader and waiter threads, in the
  // order the bytes and the exit arrive; they must not destroy this object. Throws
  // ChildProcessError when the program cannot be started.
  [[nodiscard]] static std::shared_ptr<ChildProcess> spawn(const ChildOptions& options,
                                                           Handlers handlers);
  // Lets go of the child without stopping it; its output is still read to the end.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] bool isRunning() const;
  [[nodiscard]] std::optional<int> exitStatus() const;
  // Whether a signal ended the child; exitStatus() is then the signal's number.
  [[nodiscard]] bool endedBySignal() const;
  // Waits at most timeout for the exit; true when the child has exited.
  bool waitExit(std::chrono::duration<double> timeout) const;
  void waitExit() const;
  // Sends the signal to every process of the child's group; false when none was left.
  bool signalGroup(int signal) const;
  // SIGTERM to the group and to every process below the child now, and after grace SIGKILL to
  // whatever of them is left, also when the child itself has gone; beforeKill runs first when
  // something is left. Returns at once; awaitTerminations waits for the grace and the kill.
  void terminate(std::chrono::duration<double> grace, std::function<void()> beforeKill = {}) const;
  // SIGKILL to the group and to every process below the child, now.
  void kill() const;
  // Whether the child took the subreaper role, so what leaves its group stays below it.
  [[nodiscard]] bool adoptsOrphans() const;
  // Waits until every terminate's grace has ended and what was left has been killed.
  static void awaitTerminations();

  // This process's own environment.
  [[nodiscard]] static Environment currentEnvironment();

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace norl
