// norl-run-holder: holds one run of an agent's program for Norl. Norl starts it with posix_spawn,
// so starting a run never copies Norl itself (a fork of the whole program would leave its memory
// copy-on-write and stall the window's thread). It takes the run's standard streams as 0, 1 and 2
// and a report pipe as 3, and is called as
//
//   norl-run-holder STARTER NICE DIRECTORY PROGRAM [ARGUMENT ...]
//
// with the program's environment as its own. STARTER is the id of the process that started it,
// NICE the nice value the run goes down to ("-": as started), DIRECTORY the program's working
// folder ("": as started). Until the program runs, the report pipe carries a 0 when this process
// could not take the subreaper role, then the reason (an errno) when the program did not start;
// it closes when the program runs.
//
// It adopts what the program's children leave behind (a helper that detaches itself with setsid,
// a daemon's double fork), and once the program has ended it ends all of that too, so nothing the
// run started outlives it. When Norl dies (killed, crashed), the program is killed at once:
// nobody is left to read it or stop it. It ends as the program ended.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int reportFd = 3;

[[noreturn]] void fail(int code) {
  [[maybe_unused]] ssize_t n = ::write(reportFd, &code, sizeof code);
  ::_exit(127);
}

void closeFrom(unsigned first) {
  if (::syscall(SYS_close_range, first, ~0U, 0U) == 0) return;
  rlimit files{};
  const rlim_t last =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
  for (rlim_t fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

bool parseInt(const char* text, long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  value = ::strtol(text, &end, 10);
  return errno == 0 && end && *end == '\0';
}

// Waits for the program, then kills whatever the run left below this process.
[[noreturn]] void holdRun(pid_t program, pid_t starter) {
  closeFrom(0);
  // A stop of the run's group is for the program; this one stays to clean up after it.
  const int stops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
  for (const int sig : stops) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(sig, &action, nullptr);
  }
  // Woken by a child's end or by the starter's death; both stay pending until waited for. The
  // death signal also comes when only the starting thread ends, so the parent's id decides; it
  // also covers a starter that died before the signal was asked for.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &wake, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  int raw = 0;
  bool killed = false;
  for (;;) {
    if (!killed && ::getppid() != starter) {
      ::kill(program, SIGKILL);
      killed = true;
    }
    const pid_t got = ::waitpid(-1, &raw, WNOHANG);
    if (got == program) break;
    if (got < 0 && errno == ECHILD) {
      raw = 0;
      break;
    }
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    const timespec patience{1, 0};
    ::sigtimedwait(&wake, nullptr, &patience);
  }
  // Every process below this one is an adopted leftover of the run: kill them (the children of
  // each come here in turn) until none is left.
  char list[4096];
  const timespec pause{0, 10'000'000};
  for (int round = 0; round < 10000; ++round) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    const ssize_t got = ::read(fd, list, sizeof list - 1);
    ::close(fd);
    pid_t value = 0;
    for (ssize_t i = 0; i <= got; ++i) {
      const char c = i < got ? list[i] : ' ';
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else if (value > 0) {
        ::kill(value, SIGKILL);
        value = 0;
      }
    }
    // Reap what was killed; the children of each come below this one for the next round.
    pid_t reaped = 0;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) break;
    ::nanosleep(&pause, nullptr);
  }
  if (WIFSIGNALED(raw)) {
    // Ended as the program ended, so the runner learns of the signal; without a core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int sig = WTERMSIG(raw);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 127);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing but the run's streams and the report pipe stays open, whatever the starter left
  // without close-on-exec; the report pipe closes when the program runs.
  closeFrom(reportFd + 1);
  if (::fcntl(reportFd, F_SETFD, FD_CLOEXEC) != 0) ::_exit(127);
  long starter = 0;
  long nice = 0;
  const bool lower = argc > 2 && strcmp(argv[2], "-") != 0;
  if (argc < 5 || !parseInt(argv[1], starter) || starter <= 0 ||
      (lower && !parseInt(argv[2], nice)))
    fail(EINVAL);
  const char* directory = argv[3];
  char** program = argv + 4;

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    const int notAdopting = 0;
    [[maybe_unused]] ssize_t n = ::write(reportFd, &notAdopting, sizeof notAdopting);
  }
  // A run goes down only: a nice value below where it stands is left alone.
  if (lower) {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice > now) ::setpriority(PRIO_PROCESS, 0, static_cast<int>(nice));
  }
  const pid_t child = ::fork();
  if (child < 0) fail(errno);
  if (child == 0) {
    if (*directory && ::chdir(directory) != 0) fail(errno);
    ::execve(program[0], program, environ);
    fail(errno);
  }
  holdRun(child, static_cast<pid_t>(starter));
}
