#include "agents/runs/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

extern char** environ;

namespace norl {

struct ChildProcess::State {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  Handlers handlers;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool exited = false;
  int status = 0;

  ~State() {
    for (int fd : {outFd, errFd})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string systemReason(int code) {
  char buf[256];
  return std::string(::strerror_r(code, buf, sizeof buf));
}

void closeBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
}

// Reads both pipes to their ends, so a child never blocks on a full pipe.
void readPipes(std::shared_ptr<ChildProcess::State> s) {
  bool outOpen = s->outFd >= 0;
  bool errOpen = s->errFd >= 0;
  std::string buf(65536, '\0');
  while (outOpen || errOpen) {
    pollfd fds[2];
    nfds_t n = 0;
    const nfds_t outAt = outOpen ? n : 99;
    if (outOpen) fds[n++] = {s->outFd, POLLIN, 0};
    const nfds_t errAt = errOpen ? n : 99;
    if (errOpen) fds[n++] = {s->errFd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto drain = [&](nfds_t at, int fd, bool& open, const ChildProcess::Chunk& handler) {
      if (at == 99 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        open = false;
        if (handler) handler(std::string());
        return;
      }
      if (handler) handler(std::string(buf.data(), static_cast<size_t>(got)));
    };
    drain(outAt, s->outFd, outOpen, s->handlers.onStdout);
    drain(errAt, s->errFd, errOpen, s->handlers.onStderr);
  }
}

void awaitExit(std::shared_ptr<ChildProcess::State> s) {
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(s->pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  int status = 0;
  if (got == s->pid) {
    if (WIFEXITED(raw))
      status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
      status = WTERMSIG(raw);
  }
  {
    std::lock_guard lock(s->mutex);
    s->exited = true;
    s->status = status;
  }
  s->cv.notify_all();
  if (s->handlers.onExit) s->handlers.onExit(status);
}

}  // namespace

Environment ChildProcess::currentEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::shared_ptr<ChildProcess> ChildProcess::spawn(const ChildOptions& options, Handlers handlers) {
  const bool pipeOut = options.stdoutMode != ChildOptions::Output::discard;
  const bool pipeErr = options.stderrMode == ChildOptions::Output::pipe;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipeOut && ::pipe2(out, O_CLOEXEC) != 0) throw ChildProcessError(systemReason(errno));
  if (pipeErr && ::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    closeBoth(out);
    throw ChildProcessError(systemReason(code));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOut)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (pipeErr)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else if (options.stderrMode == ChildOptions::Output::toStdout && pipeOut)
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (options.directory) posix_spawn_file_actions_addchdir_np(&actions, options.directory->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings;
  argStrings.reserve(options.arguments.size() + 1);
  argStrings.push_back(options.program);
  argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [k, v] : *options.environment) envStrings.push_back(k + "=" + v);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(),
                               options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipeOut) ::close(out[1]);
  if (pipeErr) ::close(err[1]);
  if (rc != 0) {
    if (pipeOut) ::close(out[0]);
    if (pipeErr) ::close(err[0]);
    throw ChildProcessError(systemReason(rc));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->outFd = pipeOut ? out[0] : -1;
  state->errFd = pipeErr ? err[0] : -1;
  state->handlers = std::move(handlers);
  // Both threads own the state, so they may outlive this object without touching freed memory.
  if (state->outFd >= 0 || state->errFd >= 0) std::thread(readPipes, state).detach();
  std::thread(awaitExit, state).detach();
  return std::shared_ptr<ChildProcess>(new ChildProcess(state));
}

ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate(std::chrono::duration<double> grace,
                             std::function<void()> beforeKill) const {
  signalGroup(SIGTERM);
  // Owns what it uses, so it may outlive this object.
  std::thread([pid = state_->pid, grace, beforeKill = std::move(beforeKill)] {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace);
    // The group is watched, not its first process: its children may go on after it.
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      if (::kill(-pid, 0) != 0) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          deadline - now, std::chrono::milliseconds(20)));
    }
    if (::kill(-pid, 0) != 0) return;
    if (beforeKill) beforeKill();
    // A child that ignores SIGTERM would otherwise outlive the run.
    ::kill(-pid, SIGKILL);
  }).detach();
}

pid_t ChildProcess::pid() const {
  return state_->pid;
}

bool ChildProcess::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return !state_->exited;
}

std::optional<int> ChildProcess::exitStatus() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->exited) return std::nullopt;
  return state_->status;
}

bool ChildProcess::waitExit(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->exited; });
}

void ChildProcess::waitExit() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->exited; });
}

bool ChildProcess::signalGroup(int signal) const {
  // The child leads its group, so the group's id is its pid.
  return ::kill(-state_->pid, signal) == 0;
}

}  // namespace norl
