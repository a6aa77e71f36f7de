/*
 * Turns inotify events under a folder into calls of one callback. The constructor sets the watches
 * and then starts a thread that blocks in poll, drains the queued events, sets the watches again
 * and calls back; the destructor wakes it through an eventfd. The events themselves are not
 * examined, so the callback learns that something changed but not what.
 */
#include "providers/localcal/DirectoryWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace norl::localcal {

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
}

DirectoryWatcher::DirectoryWatcher(fs::path root, std::function<void()> onChange)
    : root_(std::move(root)), onChange_(std::move(onChange)) {
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return;
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    close(inotifyFd_);
    inotifyFd_ = -1;
    return;
  }
  addWatches();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DirectoryWatcher::~DirectoryWatcher() {
  if (thread_.joinable()) {
    // The stop request must come before the write: poll wakes on the eventfd, and run then finds
    // the stop already set. The descriptors are closed after the join because run uses them until
    // it returns.
    thread_.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Adding a watch that exists already is harmless, so every burst simply re-adds them all.
void DirectoryWatcher::addWatches() {
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) {
    inotify_add_watch(inotifyFd_, root_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
    return;
  }
  inotify_add_watch(inotifyFd_, root_.c_str(), kMask);
  for (const auto& source : fs::directory_iterator(root_, ec)) {
    if (!source.is_directory(ec)) continue;
    inotify_add_watch(inotifyFd_, source.path().c_str(), kMask);
    std::error_code ec2;
    for (const auto& cal : fs::directory_iterator(source.path(), ec2))
      if (cal.is_directory(ec2)) inotify_add_watch(inotifyFd_, cal.path().c_str(), kMask);
  }
}

void DirectoryWatcher::run(std::stop_token stop) {
  std::array<pollfd, 2> fds{pollfd{inotifyFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
  alignas(inotify_event) std::array<char, 16384> buf{};
  while (!stop.stop_requested()) {
    const int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    bool any = false;
    for (;;) {
      // The descriptor is non-blocking, so read fails once the queue is empty, which ends the
      // burst.
      const ssize_t n = read(inotifyFd_, buf.data(), buf.size());
      if (n <= 0) break;
      any = true;
    }
    if (!any) continue;
    // Done before the callback, so new folders are already watched while it runs.
    addWatches();
    onChange_();
  }
}

}  // namespace norl::localcal
