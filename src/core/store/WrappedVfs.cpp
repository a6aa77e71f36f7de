/*
 * Builds SQLite file systems that behave like the default one except in how files are opened. The
 * default's method table is copied, the opening function and file size are replaced, and each
 * forwarded call passes the default's own pointer in place of the wrapper's. The forwarding
 * functions capture nothing, because the table holds plain function pointers, so they find the
 * default through defaultVfs(). Registration comes last, when the table is complete.
 */
#include "core/store/WrappedVfs.h"

namespace norl {

sqlite3_vfs* defaultVfs() {
  // Looked up on the first call and kept, so a later change of SQLite's default does not redirect
  // file systems already wrapped.
  static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
  return vfs;
}

const char* registerWrappedVfs(const char* name, int fileBytes,
                               int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int,
                                           int*)) {
  sqlite3_vfs* inner = defaultVfs();
  if (!inner) return nullptr;
  // Registered for the life of the process: SQLite keeps the pointer.
  auto* vfs = new sqlite3_vfs(*inner);
  vfs->pNext = nullptr;
  // Only the pointer is stored, so name must stay valid as long as the file system is registered.
  vfs->zName = name;
  // SQLite allocates this many bytes for each file before calling open, so it must cover
  // everything open places there.
  vfs->szOsFile = fileBytes;
  // The default's own calls are made with the default as their file system, so whatever it keeps
  // in pAppData is its own.
  vfs->pAppData = nullptr;
  vfs->xOpen = open;
  vfs->xDelete = [](sqlite3_vfs*, const char* n, int sync) {
    return defaultVfs()->xDelete(defaultVfs(), n, sync);
  };
  vfs->xAccess = [](sqlite3_vfs*, const char* n, int flags, int* out) {
    return defaultVfs()->xAccess(defaultVfs(), n, flags, out);
  };
  vfs->xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
    return defaultVfs()->xFullPathname(defaultVfs(), n, size, out);
  };
  vfs->xDlOpen = [](sqlite3_vfs*, const char* n) { return defaultVfs()->xDlOpen(defaultVfs(), n); };
  vfs->xDlError = [](sqlite3_vfs*, int size, char* out) {
    defaultVfs()->xDlError(defaultVfs(), size, out);
  };
  vfs->xDlSym = [](sqlite3_vfs*, void* lib, const char* sym) {
    return defaultVfs()->xDlSym(defaultVfs(), lib, sym);
  };
  vfs->xDlClose = [](sqlite3_vfs*, void* lib) { defaultVfs()->xDlClose(defaultVfs(), lib); };
  vfs->xRandomness = [](sqlite3_vfs*, int n, char* out) {
    return defaultVfs()->xRandomness(defaultVfs(), n, out);
  };
  vfs->xSleep = [](sqlite3_vfs*, int us) { return defaultVfs()->xSleep(defaultVfs(), us); };
  vfs->xCurrentTime = [](sqlite3_vfs*, double* out) {
    return defaultVfs()->xCurrentTime(defaultVfs(), out);
  };
  vfs->xGetLastError = [](sqlite3_vfs*, int size, char* out) {
    return defaultVfs()->xGetLastError(defaultVfs(), size, out);
  };
  // iVersion was copied too, so SQLite expects no more of this table than the default offers. A
  // missing xCurrentTimeInt64 stays null, and SQLite then uses xCurrentTime.
  if (inner->iVersion >= 2 && inner->xCurrentTimeInt64)
    vfs->xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return defaultVfs()->xCurrentTimeInt64(defaultVfs(), out);
    };
  if (inner->iVersion >= 3) {
    vfs->xSetSystemCall = [](sqlite3_vfs*, const char* n, sqlite3_syscall_ptr p) {
      return defaultVfs()->xSetSystemCall(defaultVfs(), n, p);
    };
    vfs->xGetSystemCall = [](sqlite3_vfs*, const char* n) {
      return defaultVfs()->xGetSystemCall(defaultVfs(), n);
    };
    vfs->xNextSystemCall = [](sqlite3_vfs*, const char* n) {
      return defaultVfs()->xNextSystemCall(defaultVfs(), n);
    };
  }
  // The 0 leaves the default as it is.
  if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
    delete vfs;
    return nullptr;
  }
  return name;
}

}  // namespace norl
