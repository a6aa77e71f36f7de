#pragma once

#include <filesystem>
#include <functional>
#include <thread>

namespace norl::localcal {

// Watches a folder tree two levels deep (the folder, its sub-folders and theirs) with inotify and
// calls back once per burst of changes read together, on its own thread. Folders created later are
// watched as they appear; a missing root is waited for through its parent.
class DirectoryWatcher {
 public:
  DirectoryWatcher(std::filesystem::path root, std::function<void()> onChange);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // False when inotify could not be set up (the callback then never comes).
  [[nodiscard]] bool active() const { return inotifyFd_ >= 0; }

 private:
  void addWatches();
  void run(std::stop_token stop);

  std::filesystem::path root_;
  std::function<void()> onChange_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::jthread thread_;
};

}  // namespace norl::localcal
