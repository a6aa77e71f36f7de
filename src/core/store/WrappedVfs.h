#pragma once

#include <sqlite3.h>

namespace norl {

// The file system SQLite uses by default, which the store's own file systems wrap.
sqlite3_vfs* defaultVfs();

// Registers (not as the default) a file system called name that is the default one except that it
// opens files with open, each in fileBytes of SQLite's memory; every other call goes to the
// default. Returns name, or nullptr when there is no default or registering failed. Once per name.
const char* registerWrappedVfs(const char* name, int fileBytes,
                               int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int,
                                           int*));

}  // namespace norl
