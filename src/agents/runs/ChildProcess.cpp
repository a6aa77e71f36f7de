#include "agents/runs/ChildProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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
  bool signaled = false;
  bool adopts = false;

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

// A process as /proc shows it; the start time tells a process from a later one with its pid.
struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  uint64_t start = 0;
};

std::vector<Proc> processTable() {
  std::vector<Proc> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
            name.data() + name.size() ||
        pid <= 0)
      continue;
    std::ifstream in("/proc/" + std::string(name) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The name in parentheses may hold anything; the fields after it start with the third.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    Proc p;
    p.pid = pid;
    rest >> state >> p.parent >> p.group;
    std::string field;
    for (int i = 6; i < 22 && rest >> field; ++i) {
    }
    if (!(rest >> p.start) || state == "Z") continue;  // a zombie holds nothing to end
    table.push_back(p);
  }
  ::closedir(dir);
  return table;
}

// The processes of the group led by leader and every one below them or below known ones, by
// parent links, whatever group or session they moved to; known ones still running included.
std::vector<Proc> treeOf(pid_t leader, const std::vector<Proc>& known) {
  const std::vector<Proc> table = processTable();
  std::multimap<pid_t, const Proc*> children;
  for (const Proc& p : table) children.emplace(p.parent, &p);
  std::vector<Proc> found;
  std::set<pid_t> seen;
  std::vector<pid_t> roots;
  for (const Proc& p : table) {
    const bool wasKnown = std::any_of(known.begin(), known.end(), [&](const Proc& k) {
      return k.pid == p.pid && k.start == p.start;
    });
    if (p.group == leader || wasKnown) roots.push_back(p.pid);
  }
  for (const Proc& p : table)
    if (std::find(roots.begin(), roots.end(), p.pid) != roots.end() && seen.insert(p.pid).second)
      found.push_back(p);
  for (size_t i = 0; i < found.size(); ++i) {
    auto [from, to] = children.equal_range(found[i].pid);
    for (auto it = from; it != to; ++it)
      if (seen.insert(it->second->pid).second) found.push_back(*it->second);
  }
  return found;
}

// Freezes the whole tree first, so none of it can start another process meanwhile, then kills
// every process of it.
void killTree(pid_t leader, std::vector<Proc> known) {
  ::kill(-leader, SIGSTOP);
  std::vector<Proc> frozen;
  for (int round = 0; round < 100; ++round) {
    bool more = false;
    for (const Proc& p : treeOf(leader, known)) {
      if (std::any_of(frozen.begin(), frozen.end(),
                      [&](const Proc& f) { return f.pid == p.pid && f.start == p.start; }))
        continue;
      ::kill(p.pid, SIGSTOP);
      frozen.push_back(p);
      more = true;
    }
    known = frozen;
    if (!more) break;
  }
  ::kill(-leader, SIGKILL);
  for (const Proc& p : frozen) {
    ::kill(p.pid, SIGKILL);
    ::kill(p.pid, SIGCONT);
  }
}

bool anyAlive(pid_t leader, const std::vector<Proc>& known) {
  if (::kill(-leader, 0) == 0) return true;
  const std::vector<Proc> table = processTable();
  return std::any_of(known.begin(), known.end(), [&](const Proc& k) {
    return std::any_of(table.begin(), table.end(),
                       [&](const Proc& p) { return p.pid == k.pid && p.start == k.start; });
  });
}

// Terminations whose grace has not ended yet; a quit waits for them.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};
Pending& pending() {
  static Pending* p = new Pending;  // never destroyed: a late thread may still use it
  return *p;
}

// The holder program: beside this program (as installed), else where this build put it, else
// where it installs; never looked up through PATH.
const std::string& holderProgram() {
  static const std::string found = [] {
    std::vector<std::filesystem::path> places;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) places.push_back(self.parent_path() / "norl-run-holder");
    places.emplace_back(NORL_RUN_HOLDER_BUILT);
    places.emplace_back(NORL_RUN_HOLDER_INSTALLED);
    for (const auto& place : places)
      if (::access(place.c_str(), X_OK) == 0) return place.string();
    return std::string();
  }();
  return found;
}

// A copy of fd at 4 or above, close-on-exec, so that placing the run's descriptors at 0 to 3
// never overwrites one still to be placed.
int above3(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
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
  bool signaled = false;
  if (got == s->pid) {
    if (WIFEXITED(raw)) {
      status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status = WTERMSIG(raw);
      signaled = true;
    }
  }
  {
    std::lock_guard lock(s->mutex);
    s->exited = true;
    s->status = status;
    s->signaled = signaled;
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
  const std::string& holder = holderProgram();
  if (holder.empty()) throw ChildProcessError("norl-run-holder was not found beside Norl");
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

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (devNull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    if (devNull >= 0) ::close(devNull);
    closeBoth(out);
    closeBoth(err);
    throw ChildProcessError(systemReason(code));
  }
  const int stdoutFd = pipeOut ? out[1] : devNull;
  const int stderrFd = pipeErr                                                           ? err[1]
                       : options.stderrMode == ChildOptions::Output::toStdout && pipeOut ? out[1]
                                                                                         : devNull;
  const pid_t starter = ::getpid();
  std::vector<std::string> argStrings{
      holder, std::to_string(starter),
      options.priority == ThreadPriority::normal ? std::string("-")
                                                 : std::to_string(backgroundNice()),
      options.directory ? options.directory->string() : "", options.program};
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
  char** const envArray = options.environment ? envp.data() : environ;

  // The holder is started without copying this process (posix_spawn shares its memory until the
  // exec), in a process group of its own, with every signal at its default and none blocked. It
  // gets the null device, the run's two streams and the report pipe, and no other descriptor:
  // whatever this process holds open (the store's files among them) stays here.
  int placed[4] = {above3(devNull), above3(stdoutFd), above3(stderrFd), above3(report[1])};
  pid_t pid = -1;
  int spawnError = 0;
  for (const int fd : placed)
    if (fd < 0 && spawnError == 0) spawnError = errno;
  if (spawnError == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (int target = 0; target < 4; ++target)
      ::posix_spawn_file_actions_adddup2(&actions, placed[target], target);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    spawnError = ::posix_spawn(&pid, holder.c_str(), &actions, &attributes, argv.data(), envArray);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) pid = -1;
  }
  for (const int fd : placed)
    if (fd >= 0) ::close(fd);
  const int forkError = pid < 0 ? spawnError : 0;
  ::close(devNull);
  ::close(report[1]);
  if (pipeOut) ::close(out[1]);
  if (pipeErr) ::close(err[1]);
  // Until exec the child may write a refusal of the subreaper role (0) and the reason it failed.
  int codes[2] = {-1, -1};
  size_t got = 0;
  if (pid > 0) {
    for (;;) {
      const ssize_t n = ::read(report[0], reinterpret_cast<char*>(codes) + got, sizeof codes - got);
      if (n > 0 && (got += static_cast<size_t>(n)) < sizeof codes) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  ::close(report[0]);
  const bool adopts = !(got >= sizeof(int) && codes[0] == 0);
  const size_t failureAt = adopts ? 0 : 1;
  const int rc = forkError                              ? forkError
                 : got >= (failureAt + 1) * sizeof(int) ? codes[failureAt]
                                                        : 0;
  if (rc != 0) {
    if (pid > 0) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    if (pipeOut) ::close(out[0]);
    if (pipeErr) ::close(err[0]);
    throw ChildProcessError(systemReason(rc));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->outFd = pipeOut ? out[0] : -1;
  state->errFd = pipeErr ? err[0] : -1;
  state->handlers = std::move(handlers);
  state->adopts = adopts;
  // Both threads own the state, so they may outlive this object without touching freed memory.
  if (state->outFd >= 0 || state->errFd >= 0) std::thread(readPipes, state).detach();
  std::thread(awaitExit, state).detach();
  return std::shared_ptr<ChildProcess>(new ChildProcess(state));
}

ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate(std::chrono::duration<double> grace,
                             std::function<void()> beforeKill) const {
  const pid_t pid = state_->pid;
  // What left the group (setsid, a detached helper) is sent SIGTERM too, and remembered, so that
  // it is found again after the program has gone.
  std::vector<Proc> known = treeOf(pid, {});
  signalGroup(SIGTERM);
  for (const Proc& p : known)
    if (p.group != pid) ::kill(p.pid, SIGTERM);
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
  }
  // Owns what it uses, so it may outlive this object; a quit waits for it (awaitTerminations).
  std::thread([pid, grace, known = std::move(known), beforeKill = std::move(beforeKill)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace);
    bool left = true;
    // The group and what came of it are watched, not the first process: they may go on after it.
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      for (const Proc& p : treeOf(pid, known))
        if (std::none_of(known.begin(), known.end(),
                         [&](const Proc& k) { return k.pid == p.pid && k.start == p.start; }))
          known.push_back(p);
      if (!(left = anyAlive(pid, known))) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          deadline - now, std::chrono::milliseconds(20)));
    }
    if (left && anyAlive(pid, known)) {
      if (beforeKill) beforeKill();
      // A process that ignores SIGTERM would otherwise outlive the run.
      killTree(pid, known);
    }
    beforeKill = {};
    std::lock_guard lock(pending().mutex);
    --pending().count;
    pending().done.notify_all();
  }).detach();
}

void ChildProcess::kill() const {
  killTree(state_->pid, {});
}

bool ChildProcess::adoptsOrphans() const {
  return state_->adopts;
}

void ChildProcess::awaitTerminations() {
  std::unique_lock lock(pending().mutex);
  pending().done.wait(lock, [] { return pending().count == 0; });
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

bool ChildProcess::endedBySignal() const {
  std::lock_guard lock(state_->mutex);
  return state_->exited && state_->signaled;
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
