#pragma once

// A small file system of its own (tmpfs with a size), mounted by the test in a throw-away folder
// and filled on demand, for what a full disk does. Mounting needs the right to (root, as CI runs);
// without it `mounted()` is false and `whyNot()` says why, for the test to skip with.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace norl::test {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    std::string folder =
        (std::filesystem::temp_directory_path() / "norl-small-disk-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    folder_ = folder;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = "cannot mount a small tmpfs (" + std::string(std::strerror(errno)) +
             "): a full disk is tested only where the tests may mount one (as root)";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& whyNot() const { return why_; }
  [[nodiscard]] const std::filesystem::path& path() const { return folder_; }

  // Fills what room is left with a file of its own, up to the last byte.
  void fill() {
    const std::string filler = (folder_ / "filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(4096, 'x');
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  // Makes the room again.
  void free() {
    std::error_code ec;
    std::filesystem::remove(folder_ / "filler", ec);
  }

 private:
  std::filesystem::path folder_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace norl::test
