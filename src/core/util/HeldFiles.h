#pragma once

#include <sys/stat.h>

#include <string>

// Files this process keeps open with POSIX locks on them (the store's database and its shared
// memory). Closing any descriptor of such a file drops every lock the process holds on it, so
// code that opens a path it was given asks isHeld() first and leaves these files alone.
namespace norl::heldFiles {

// Notes the file at `path` (by device and inode) for `holder` until release(holder); a missing
// file is not noted.
void hold(const void* holder, const std::string& path);
void release(const void* holder);

// Whether `st` (from stat or fstat), or the file at `path` (a stat: no descriptor is opened), is
// held by this process.
[[nodiscard]] bool isHeld(const struct stat& st);
[[nodiscard]] bool isHeld(const std::string& path);

}  // namespace norl::heldFiles
