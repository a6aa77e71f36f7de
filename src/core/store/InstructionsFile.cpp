#include "core/store/InstructionsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/store/NorlStore.h"
#include "core/util/Text.h"

namespace norl {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int error) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

}  // namespace

std::filesystem::path InstructionsFile::path() {
  return NorlStore::defaultDirectory() / std::string(fileName);
}

std::string InstructionsFile::read() {
  // Reading creates nothing: a missing folder reads as a missing file. One open and one fstat (no
  // separate look-up of the path); without blocking, so a pipe at the path is not waited on.
  const auto file = NorlStore::defaultDirectoryPath() / std::string(fileName);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string(defaultText);
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  if (ok) text.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || !text::isValidUtf8(text)) return std::string(defaultText);
  return text;
}

void InstructionsFile::write(std::string_view text) {
  const auto file = path();
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) fail("Cannot write the instructions", file, errno);
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail("Cannot write the instructions", file, error);
  };
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("Cannot write the instructions", file, error);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("Cannot write the instructions", file, error);
  }
  // Make the rename itself durable.
  if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void InstructionsFile::ensureExists() {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path(), ec))) return;
  try {
    write(defaultText);
  } catch (const std::exception&) {
    // The next read() gives the default text anyway.
  }
}

}  // namespace norl
