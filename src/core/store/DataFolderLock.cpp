/*
 * Opens the folder itself and takes a non-blocking flock on that descriptor, with failures left in
 * error_ rather than thrown.
 */
#include "core/store/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norl {

DataFolderLock::DataFolderLock(const std::filesystem::path& folder) {
  // The flock belongs to the open file description, so without O_CLOEXEC an exec'd child could
  // keep it held.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = folder.string() + ": " + std::strerror(errno);
    return;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    taken_ = errno == EWOULDBLOCK;
    error_ = taken_ ? std::string(runningElsewhere) : folder.string() + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace norl
