#pragma once

// Who comes first on the processor: the window's thread and the owner's own work at the process's
// own priority, the agents' calls, the syncs, the sorting routine and the sources below it, so a
// busy machine still answers the owner's keys at once. Linux keeps a nice value and a scheduling
// class per thread; a thread starts with its creator's, and an unprivileged thread can lower its
// own but never raise it again. So a thread that must run at the process's priority is started
// through startThread, which makes it from a thread still at that priority whoever asks.

#include <functional>
#include <thread>

namespace norl {

enum class ThreadPriority {
  normal,      // the process's own: the window, the owner's changes and pushes
  background,  // agents' calls, syncs, the routine, sources: ten nice steps below the process
  idle,        // bulk upkeep nobody waits on: runs only when the processor has nothing else
};

// Puts the calling thread at `priority`, never above where it already is (a thread can only go
// down). Returns false when the system refused.
bool lowerThisThread(ThreadPriority priority);

// A new thread at `priority` running `work`, whatever the calling thread's priority.
[[nodiscard]] std::thread startThread(ThreadPriority priority, std::function<void()> work);

// What the system holds for one thread of this process, read from /proc (for tests and
// benchmarks); tid 0 is the calling thread.
struct ThreadScheduling {
  int nice = 0;
  int policy = 0;  // SCHED_OTHER, SCHED_BATCH, SCHED_IDLE ...
};
[[nodiscard]] ThreadScheduling threadScheduling(int tid = 0);
// The calling thread's id as the system knows it.
[[nodiscard]] int currentThreadId();
// The nice value background threads get.
[[nodiscard]] int backgroundNice();

}  // namespace norl
