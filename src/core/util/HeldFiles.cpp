#include "core/util/HeldFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace norl::heldFiles {

namespace {

struct Node {
  dev_t device;
  ino_t inode;
};

struct Held {
  const void* holder;
  std::string database;
  std::vector<Node> files;  // as they were when the store was opened
};

// The names SQLite gives the files beside a database.
constexpr std::array<const char*, 4> kSuffixes{"", "-wal", "-shm", "-journal"};

// Never destroyed: a store held by a static object lets its files go when the process ends,
// after function-local statics made later are gone.
std::mutex& heldMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// A handful at most: one entry for each open store.
std::vector<Held>& heldList() {
  static auto* stores = new std::vector<Held>;
  return *stores;
}

bool same(const Node& n, const struct stat& st) {
  return n.device == st.st_dev && n.inode == st.st_ino;
}

}  // namespace

void hold(const void* holder, const std::string& databasePath) {
  Held held{holder, databasePath, {}};
  for (const char* suffix : kSuffixes) {
    struct stat st {};
    if (::stat((databasePath + suffix).c_str(), &st) == 0)
      held.files.push_back({st.st_dev, st.st_ino});
  }
  std::lock_guard lock(heldMutex());
  heldList().push_back(std::move(held));
}

void release(const void* holder) {
  std::lock_guard lock(heldMutex());
  std::erase_if(heldList(), [&](const Held& h) { return h.holder == holder; });
}

bool isHeld(const struct stat& st) {
  std::lock_guard lock(heldMutex());
  for (const Held& h : heldList()) {
    if (std::any_of(h.files.begin(), h.files.end(), [&](const Node& n) { return same(n, st); }))
      return true;
    // The log and the journal may have been made since the store was opened.
    for (const char* suffix : kSuffixes) {
      struct stat now {};
      if (::stat((h.database + suffix).c_str(), &now) == 0 && same({now.st_dev, now.st_ino}, st))
        return true;
    }
  }
  return false;
}

bool isHeld(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && isHeld(st);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      refusal_(other.refusal_),
      error_(other.error_),
      status_(other.status_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    refusal_ = other.refusal_;
    error_ = other.error_;
    status_ = other.status_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> OpenedFile::read(size_t limit) const {
  if (fd_ < 0) return std::nullopt;
  std::string bytes;
  bytes.resize(std::min(limit, static_cast<size_t>(std::max<off_t>(status_.st_size, 0))));
  size_t got = 0;
  while (got < limit) {
    // The file may have grown since fstat: read on, within the limit.
    if (got == bytes.size()) bytes.resize(std::min(limit, bytes.size() + 65536));
    const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

OpenedFile openUnheld(const std::string& path, Links links) {
  OpenedFile out;
  const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
  // With O_NOFOLLOW a link at the last component is opened as the link itself, and refused below
  // as no regular file.
  const int ref = ::open(path.c_str(), O_PATH | O_CLOEXEC | noFollow);
  if (ref < 0) {
    out.error_ = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(ref, &st) != 0) {
    out.error_ = errno;
  } else if (isHeld(st)) {
    out.refusal_ = OpenedFile::Refusal::held;
  } else if (!S_ISREG(st.st_mode)) {
    out.refusal_ = OpenedFile::Refusal::notRegular;
  } else {
    char again[48];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", ref);
    const int fd = ::open(again, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      out.error_ = errno;
    } else {
      out.fd_ = fd;
      out.refusal_ = OpenedFile::Refusal::none;
      if (::fstat(fd, &out.status_) != 0 || !same({st.st_dev, st.st_ino}, out.status_)) {
        // Not the file checked (it cannot be otherwise): never closed if it is a held one.
        if (isHeld(out.status_)) out.fd_ = -1;
        out = OpenedFile();
        out.error_ = EIO;
      }
    }
  }
  ::close(ref);
  return out;
}

std::optional<std::string> readUnheld(const std::string& path, Links links, size_t limit) {
  const OpenedFile file = openUnheld(path, links);
  if (!file.ok()) return std::nullopt;
  return file.read(limit);
}

}  // namespace norl::heldFiles
