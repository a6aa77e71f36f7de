#include "core/util/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "core/util/Log.h"

namespace norl {
namespace {

// The main thread's nice value: the process's own priority, which normal threads keep.
int processNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  return errno == 0 ? nice : 0;
}

int niceOf(int tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : 0;
}

bool atProcessPriority() {
  return ::sched_getscheduler(0) == SCHED_OTHER && niceOf(currentThreadId()) <= processNice();
}

// Whether a thread made by the calling one may go to `priority` itself (it can only go down).
bool canReach(ThreadPriority priority) {
  const int policy = ::sched_getscheduler(0);
  const int nice = niceOf(currentThreadId());
  switch (priority) {
    case ThreadPriority::normal:
      return policy == SCHED_OTHER && nice <= processNice();
    case ThreadPriority::background:
      return policy == SCHED_OTHER && nice <= backgroundNice();
    case ThreadPriority::idle:
      return true;
  }
  return false;
}

// A thread made from one at the process's priority, which makes normal threads for callers that
// are no longer there themselves. It lives as long as the process; its state is never freed, so
// nothing it waits on goes away under it at exit.
class Launcher {
 public:
  static Launcher& shared() {
    static Launcher* launcher = new Launcher;
    return *launcher;
  }

  std::thread start(std::function<void()> work) {
    std::promise<std::thread> made;
    std::future<std::thread> thread = made.get_future();
    {
      std::lock_guard g(mutex_);
      requests_.push_back({std::move(work), std::move(made)});
    }
    wake_.notify_one();
    return thread.get();
  }

 private:
  struct Request {
    std::function<void()> work;
    std::promise<std::thread> made;
  };

  Launcher() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock g(mutex_);
    for (;;) {
      wake_.wait(g, [&] { return !requests_.empty(); });
      Request request = std::move(requests_.front());
      requests_.pop_front();
      g.unlock();
      try {
        request.made.set_value(std::thread(std::move(request.work)));
      } catch (...) {
        request.made.set_exception(std::current_exception());
      }
      g.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> requests_;
};

}  // namespace

int currentThreadId() {
  return static_cast<int>(::syscall(SYS_gettid));
}

int backgroundNice() {
  return std::min(19, processNice() + 10);
}

bool lowerThisThread(ThreadPriority priority) {
  if (priority == ThreadPriority::normal) return atProcessPriority();
  // Made while the first thread to go down is still at the process's priority (every thread is,
  // until one goes down), so later threads can be made there.
  [[maybe_unused]] static Launcher& launcher = Launcher::shared();
  const int tid = currentThreadId();
  bool done = true;
  const int want = backgroundNice();
  if (niceOf(tid) < want && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), want) != 0)
    done = false;
  if (priority == ThreadPriority::idle && ::sched_getscheduler(0) != SCHED_IDLE) {
    sched_param param{};
    param.sched_priority = 0;
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) != 0) done = false;
  }
  if (!done) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      Log::core.error("The system did not let a background thread lower its priority");
    });
  }
  return done;
}

std::thread startThread(ThreadPriority priority, std::function<void()> work) {
  std::function<void()> body =
      priority == ThreadPriority::normal ? std::move(work) : [priority, work = std::move(work)] {
        lowerThisThread(priority);
        work();
      };
  if (canReach(priority)) return std::thread(std::move(body));
  return Launcher::shared().start(std::move(body));
}

ThreadScheduling threadScheduling(int tid) {
  if (tid == 0) tid = currentThreadId();
  ThreadScheduling s;
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return s;
  // The name in brackets may hold spaces; the fields counted from the state after it.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n == 19) s.nice = std::stoi(field);
    if (n == 41) {
      s.policy = std::stoi(field);
      break;
    }
  }
  return s;
}

}  // namespace norl
