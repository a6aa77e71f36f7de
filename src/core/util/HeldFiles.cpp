#include "core/util/HeldFiles.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace norl::heldFiles {

namespace {

struct Held {
  const void* holder;
  dev_t device;
  ino_t inode;
};

// Never destroyed: a store held by a static object lets its files go when the process ends,
// after function-local statics made later are gone.
std::mutex& heldMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// A handful at most: two files for each open store.
std::vector<Held>& heldList() {
  static auto* files = new std::vector<Held>;
  return *files;
}

}  // namespace

void hold(const void* holder, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(heldMutex());
  heldList().push_back({holder, st.st_dev, st.st_ino});
}

void release(const void* holder) {
  std::lock_guard lock(heldMutex());
  std::erase_if(heldList(), [&](const Held& h) { return h.holder == holder; });
}

bool isHeld(const struct stat& st) {
  std::lock_guard lock(heldMutex());
  const auto& files = heldList();
  return std::any_of(files.begin(), files.end(), [&](const Held& h) {
    return h.device == st.st_dev && h.inode == st.st_ino;
  });
}

bool isHeld(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && isHeld(st);
}

}  // namespace norl::heldFiles
