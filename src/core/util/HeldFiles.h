#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

// The files of this process's open stores: the database, its write-ahead log and shared memory
// (and a rollback journal where the log is refused). Their bytes are the owner's whole store, and
// SQLite keeps POSIX locks on them, which closing any descriptor of such a file drops. So code that
// reads a file for someone else (an agent, a message being sent) opens it with openUnheld(), never
// by name after a check: a link swapped in between would hand out the store and lose its locks.
namespace norl::heldFiles {

// Notes the store whose database is at `databasePath` for `holder` until release(holder): the
// files its name and the names beside it lead to now, and at every later check.
void hold(const void* holder, const std::string& databasePath);
void release(const void* holder);

// Whether `st` (from stat or fstat), or the file at `path` (a stat: no descriptor is opened), is
// a file of a store held by this process.
[[nodiscard]] bool isHeld(const struct stat& st);
[[nodiscard]] bool isHeld(const std::string& path);

// Whether a symbolic link at the path's last component is followed.
enum class Links { follow, refuse };

// A file opened for reading by openUnheld(); closes its descriptor when it goes.
class OpenedFile {
 public:
  enum class Refusal { none, cannotOpen, held, notRegular };

  OpenedFile() = default;
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  [[nodiscard]] Refusal refusal() const noexcept { return refusal_; }
  // The errno of a refusal cannotOpen.
  [[nodiscard]] int error() const noexcept { return error_; }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // What fstat said of the open file.
  [[nodiscard]] const struct stat& status() const noexcept { return status_; }
  // Reads from the start, at most `limit` bytes; nothing when a read fails.
  [[nodiscard]] std::optional<std::string> read(size_t limit) const;

 private:
  friend OpenedFile openUnheld(const std::string& path, Links links);
  int fd_ = -1;
  Refusal refusal_ = Refusal::cannotOpen;
  int error_ = 0;
  struct stat status_ {};
};

// Opens the regular file at `path` for reading, without blocking (a FIFO put there waits on no
// writer), unless it is a held file: it is first opened as a bare reference (O_PATH, whose close
// drops no lock), checked through that descriptor, and only then opened for reading through the
// same reference, so the file read is the file checked.
[[nodiscard]] OpenedFile openUnheld(const std::string& path, Links links);

// The first `limit` bytes of the regular file at `path`, read through openUnheld(); nothing when
// it is refused or cannot be read.
[[nodiscard]] std::optional<std::string> readUnheld(const std::string& path, Links links,
                                                    size_t limit);

}  // namespace norl::heldFiles
