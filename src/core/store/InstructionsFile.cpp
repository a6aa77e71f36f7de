#include "core/store/InstructionsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "core/store/NorlStore.h"
#include "core/util/HeldFiles.h"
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
  // Reading creates nothing: a missing folder reads as a missing file. Without blocking, so a
  // pipe at the path is not waited on; never a file of the store (see heldFiles), as its text
  // goes to agents.
  const auto file = NorlStore::defaultDirectoryPath() / std::string(fileName);
  std::optional<std::string> text = heldFiles::readUnheld(file.string(), heldFiles::Links::follow,
                                                          std::numeric_limits<size_t>::max());
  if (!text || !text::isValidUtf8(*text)) return std::string(defaultText);
  return std::move(*text);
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
