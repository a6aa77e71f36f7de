#pragma once

// The files of an open store as another program sees them: whether this process still holds
// SQLite's locks on them (/proc/locks), links to each of them, and a second process that keeps
// swapping links in at a path while a test calls into Norl.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace norl::test {

// Whether this process holds a POSIX lock on the file.
inline bool holdsLockOn(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, owner, where;
    if (!(fields >> number >> kind >> advisory >> mode >> owner >> where) || kind != "POSIX")
      continue;
    if (owner == std::to_string(::getpid()) &&
        where.substr(where.rfind(':') + 1) == std::to_string(st.st_ino))
      return true;
  }
  return false;
}

// The database, its write-ahead log and its shared memory.
inline std::vector<std::filesystem::path> storeFiles(const std::filesystem::path& database) {
  return {database, database.string() + "-wal", database.string() + "-shm"};
}

struct StoreLink {
  std::string name;  // "hard link to norl.sqlite-wal", ...
  std::filesystem::path path;
};

// A hard and a symbolic link in `folder` to each file of the store, named after `stem`.
inline std::vector<StoreLink> linksToStore(const std::filesystem::path& database,
                                           const std::filesystem::path& folder,
                                           const std::string& stem) {
  std::vector<StoreLink> links;
  for (const auto& file : storeFiles(database)) {
    const std::string tail = file.filename().string();
    const auto hard = folder / (stem + "-hard-" + tail + ".txt");
    const auto soft = folder / (stem + "-soft-" + tail + ".txt");
    std::filesystem::remove(hard);
    std::filesystem::remove(soft);
    std::filesystem::create_hard_link(file, hard);
    std::filesystem::create_symlink(file, soft);
    links.push_back({"hard link to " + tail, hard});
    links.push_back({"symbolic link to " + tail, soft});
  }
  return links;
}

// A second process that, until destroyed, puts at `target` in turn: a symbolic link and a hard
// link to each file of the store, and the regular file `decoy`, each renamed into place.
class LinkSwapper {
 public:
  LinkSwapper(const std::filesystem::path& database, const std::filesystem::path& target,
              const std::filesystem::path& decoy) {
    // Everything the child uses is made before the fork: it only makes system calls.
    const std::string temp = target.string() + ".swap";
    std::vector<std::string> files;
    for (const auto& f : storeFiles(database)) files.push_back(f.string());
    const std::string decoyPath = decoy.string();
    const std::string targetPath = target.string();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      for (const std::string& f : files) {
        ::unlink(temp.c_str());
        if (::symlink(f.c_str(), temp.c_str()) == 0) ::rename(temp.c_str(), targetPath.c_str());
        ::unlink(temp.c_str());
        if (::link(f.c_str(), temp.c_str()) == 0) ::rename(temp.c_str(), targetPath.c_str());
        ::unlink(temp.c_str());
        if (::link(decoyPath.c_str(), temp.c_str()) == 0)
          ::rename(temp.c_str(), targetPath.c_str());
      }
    }
  }
  ~LinkSwapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace norl::test
