#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norl {

// One program per data folder: an exclusive lock on the folder itself (flock), held while this
// object lives. Two programs of one owner on the same folder (two login sessions, whose runtime
// folders and with them their single-instance sockets differ) would otherwise both write the one
// store, and both outboxes send its items. The lock goes with the process, however it ends.
class DataFolderLock {
 public:
  // What a program that cannot take the lock tells the owner.
  static constexpr std::string_view runningElsewhere = "Norl is running in another session";

  // Takes the lock of `folder`, without waiting.
  explicit DataFolderLock(const std::filesystem::path& folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }
  // Whether another program holds the folder (runningElsewhere); else, when not held, the folder
  // could not be opened or locked (see error()).
  [[nodiscard]] bool takenElsewhere() const noexcept { return taken_; }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
  std::string error_;
};

}  // namespace norl
