#include "core/store/WalWriteBuffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/store/WrappedVfs.h"
#include "core/util/Log.h"

namespace norl {
namespace {

// Bytes gathered before they are written: about thirty pages a call. The default file system
// writes at most 128 KB a call (it keeps only the low 17 bits of the length).
constexpr int kGathered = 120 << 10;
// The header SQLite writes before each page of the log; its second word is nonzero only on the
// frame that commits a transaction.
constexpr int kFrameHeader = 24;

struct File {
  sqlite3_file self;    // SQLite sees this, with our methods
  sqlite3_file* inner;  // the default file system's, in the same allocation right after
  const char* name;     // a database's name, linking it to its log; nullptr for a log
  File* log;            // a database's open log (the same connection's)
  File* database;       // a log's database
  unsigned char* gathered;
  sqlite3_int64 start;
  int length;
  bool commitFrame;  // the last write was a commit frame's header: its page ends the gathering
};

// Never destroyed: a store still open when the process ends (one held by a static object) closes
// its files after the static objects made later than it are gone.
std::mutex& openMutex() {
  static auto* const m = new std::mutex;
  return *m;
}

// The databases open through this file system by the name SQLite gave them; a log's name leads
// to its database's (the same pointer for one connection's pair).
std::map<const char*, File*>& databases() {
  static auto* const open = new std::map<const char*, File*>;
  return *open;
}

int writeOut(File& f) {
  if (f.length == 0) return SQLITE_OK;
  const int rc = f.inner->pMethods->xWrite(f.inner, f.gathered, f.length, f.start);
  f.length = 0;
  return rc;
}

int gather(File& f, const void* data, int amount, sqlite3_int64 offset) {
  if (f.length > 0 && (offset != f.start + f.length || f.length + amount > kGathered)) {
    if (const int rc = writeOut(f); rc != SQLITE_OK) return rc;
  }
  if (amount > kGathered) return f.inner->pMethods->xWrite(f.inner, data, amount, offset);
  if (!f.gathered) {
    f.gathered = static_cast<unsigned char*>(sqlite3_malloc(kGathered));
    if (!f.gathered) return f.inner->pMethods->xWrite(f.inner, data, amount, offset);
  }
  if (f.length == 0) f.start = offset;
  std::memcpy(f.gathered + f.length, data, static_cast<size_t>(amount));
  f.length += amount;
  if (f.commitFrame) {
    f.commitFrame = false;
    return writeOut(f);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  f.commitFrame = amount == kFrameHeader && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  return SQLITE_OK;
}

File& of(sqlite3_file* file) {
  return *reinterpret_cast<File*>(file);
}
sqlite3_file* inner(sqlite3_file* file) {
  return of(file).inner;
}

// Writes out what a log holds gathered before anything else is done with it.
int settled(sqlite3_file* file) {
  File& f = of(file);
  return f.name ? SQLITE_OK : writeOut(f);
}

int xClose(sqlite3_file* file) {
  File& f = of(file);
  int rc = settled(file);
  {
    std::lock_guard guard(openMutex());
    if (f.name) {
      if (const auto it = databases().find(f.name); it != databases().end() && it->second == &f)
        databases().erase(it);
      if (f.log) f.log->database = nullptr;
    } else if (f.database) {
      f.database->log = nullptr;
    }
  }
  const int closed = f.inner->pMethods->xClose(f.inner);
  sqlite3_free(f.gathered);
  f.gathered = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = settled(file); rc != SQLITE_OK) return rc;
  return inner(file)->pMethods->xRead(inner(file), data, amount, offset);
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& f = of(file);
  if (f.name) return f.inner->pMethods->xWrite(f.inner, data, amount, offset);
  return gather(f, data, amount, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = settled(file); rc != SQLITE_OK) return rc;
  return inner(file)->pMethods->xTruncate(inner(file), size);
}

int xSync(sqlite3_file* file, int flags) {
  if (const int rc = settled(file); rc != SQLITE_OK) return rc;
  return inner(file)->pMethods->xSync(inner(file), flags);
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = settled(file); rc != SQLITE_OK) return rc;
  return inner(file)->pMethods->xFileSize(inner(file), size);
}

int xLock(sqlite3_file* file, int level) {
  return inner(file)->pMethods->xLock(inner(file), level);
}

int xUnlock(sqlite3_file* file, int level) {
  return inner(file)->pMethods->xUnlock(inner(file), level);
}

int xCheckReservedLock(sqlite3_file* file, int* out) {
  return inner(file)->pMethods->xCheckReservedLock(inner(file), out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  if (const int rc = settled(file); rc != SQLITE_OK) return rc;
  return inner(file)->pMethods->xFileControl(inner(file), op, arg);
}

int xSectorSize(sqlite3_file* file) {
  return inner(file)->pMethods->xSectorSize(inner(file));
}

int xDeviceCharacteristics(sqlite3_file* file) {
  return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
}

int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return inner(file)->pMethods->xShmMap(inner(file), region, size, extend, out);
}

// The log's write lock is how the connections of every process take turns at the log: what is
// gathered when it is let go is written out first, while it is still held. Only a transaction
// rolled back after it spilled pages into the log leaves anything (a commit writes everything out
// before it becomes visible), and its rollback may never read the log. Left gathered, its bytes
// went out at the next read or write of the log, over frames another connection or process had
// written and committed at the same offsets in between. Written now they lie past the log's last
// commit, as SQLite's own writes of a rolled-back transaction do; where the write fails they are
// dropped, being of no use to anyone.
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  constexpr int kWriteLock = 0;  // the first of the log index's locks
  File& f = of(file);
  if ((flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && offset <= kWriteLock &&
      kWriteLock < offset + n && f.log && f.log->length > 0 && writeOut(*f.log) != SQLITE_OK)
    Log::core.error("Cannot write out a rolled-back transaction's part of the store's log");
  return f.inner->pMethods->xShmLock(f.inner, offset, n, flags);
}

// SQLite calls it on the database between the two copies of a new log index header: a reader of
// any process takes a header only once both copies agree, so the commit becomes visible after
// this. The commit frame has written its pages out already; what may still be gathered are the
// frame headers SQLite writes again after it (their checksums, when the transaction wrote a page
// twice), and they go now, before any reader can be shown the frames.
void xShmBarrier(sqlite3_file* file) {
  File& f = of(file);
  if (f.log && f.log->length > 0 && writeOut(*f.log) != SQLITE_OK) {
    // The commit can no longer fail, and readers would take the missing frames for pages.
    // Ending here leaves the log as a crash would: whole up to its last written commit.
    Log::core.error("Cannot write the store's log; stopping to keep the store whole");
    std::abort();
  }
  f.inner->pMethods->xShmBarrier(f.inner);
}

int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return inner(file)->pMethods->xShmUnmap(inner(file), deleteFlag);
}

int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return inner(file)->pMethods->xFetch(inner(file), offset, amount, out);
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return inner(file)->pMethods->xUnfetch(inner(file), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

// SQLite's own temporary files (those it opens without a name: a savepoint's record of the pages
// it changed, a sort's runs, temporary tables) are kept in memory, in one block that grows as
// they do and goes when SQLite closes them. A savepoint records every page it changes that was
// there when it began, and each synced thread of a bulk write is one: kept by SQLite itself in
// memory, each page was five allocations of a kilobyte, made and freed again for every thread
// (about an eighth of an IMAP first sync's writing).
// Past a bound one goes to a real temporary file: a drop of a table of gigabytes under secure
// delete records every page it frees, more than one block of memory can hold.
struct MemoryFile {
  sqlite3_file self;
  unsigned char* bytes;
  sqlite3_int64 size;
  sqlite3_int64 capacity;
  int flags;           // as SQLite opened it, for the file on disk
  sqlite3_file* disk;  // the default file system's file, once moved there; room follows the struct
};

std::atomic<sqlite3_int64> memoryFileBound{sqlite3_int64{256} << 20};

MemoryFile& memoryOf(sqlite3_file* file) {
  return *reinterpret_cast<MemoryFile*>(file);
}

int memoryClose(sqlite3_file* file) {
  MemoryFile& f = memoryOf(file);
  sqlite3_free(f.bytes);
  f = MemoryFile{};
  return SQLITE_OK;
}

sqlite3_file* diskOf(sqlite3_file* file) {
  return memoryOf(file).disk;
}

// A temporary file is its connection's alone: it needs no locks, syncs or controls.
constexpr sqlite3_io_methods privateFile(decltype(sqlite3_io_methods::xClose) close,
                                         decltype(sqlite3_io_methods::xRead) read,
                                         decltype(sqlite3_io_methods::xWrite) write,
                                         decltype(sqlite3_io_methods::xTruncate) truncate,
                                         decltype(sqlite3_io_methods::xFileSize) fileSize) {
  return {1,
          close,
          read,
          write,
          truncate,
          [](sqlite3_file*, int) { return SQLITE_OK; },
          fileSize,
          [](sqlite3_file*, int) { return SQLITE_OK; },
          [](sqlite3_file*, int) { return SQLITE_OK; },
          [](sqlite3_file*, int* out) {
            *out = 0;
            return SQLITE_OK;
          },
          [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },
          [](sqlite3_file*) { return 4096; },
          [](sqlite3_file*) { return 0; },
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr};
}

const sqlite3_io_methods kMovedMethods = privateFile(
    [](sqlite3_file* file) {
      sqlite3_file* disk = diskOf(file);
      const int rc = disk->pMethods ? disk->pMethods->xClose(disk) : SQLITE_OK;
      memoryOf(file) = MemoryFile{};
      return rc;
    },
    [](sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
      return diskOf(file)->pMethods->xRead(diskOf(file), data, amount, offset);
    },
    [](sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
      return diskOf(file)->pMethods->xWrite(diskOf(file), data, amount, offset);
    },
    [](sqlite3_file* file, sqlite3_int64 size) {
      return diskOf(file)->pMethods->xTruncate(diskOf(file), size);
    },
    [](sqlite3_file* file, sqlite3_int64* size) {
      return diskOf(file)->pMethods->xFileSize(diskOf(file), size);
    });

// Moves what the file holds to a temporary file of the default file system, which SQLite's own
// rules place and delete on close; from then on every call goes there.
int moveToDisk(sqlite3_file* file) {
  MemoryFile& f = memoryOf(file);
  sqlite3_vfs* vfs = defaultVfs();
  const int flags = (f.flags & ~SQLITE_OPEN_MAIN_DB) | SQLITE_OPEN_DELETEONCLOSE |
                    SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE;
  int rc = vfs->xOpen(vfs, nullptr, f.disk, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (f.disk->pMethods) f.disk->pMethods->xClose(f.disk);
    f.disk->pMethods = nullptr;
    return rc;
  }
  constexpr sqlite3_int64 kPiece = 64 << 10;
  for (sqlite3_int64 at = 0; at < f.size && rc == SQLITE_OK; at += kPiece)
    rc = f.disk->pMethods->xWrite(f.disk, f.bytes + at,
                                  static_cast<int>(std::min(kPiece, f.size - at)), at);
  if (rc != SQLITE_OK) {
    f.disk->pMethods->xClose(f.disk);
    f.disk->pMethods = nullptr;
    return rc;
  }
  sqlite3_free(std::exchange(f.bytes, nullptr));
  f.size = f.capacity = 0;
  f.self.pMethods = &kMovedMethods;
  return SQLITE_OK;
}

int memoryRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  const MemoryFile& f = memoryOf(file);
  const sqlite3_int64 there = std::clamp<sqlite3_int64>(f.size - offset, 0, amount);
  if (there > 0) std::memcpy(data, f.bytes + offset, static_cast<size_t>(there));
  if (there == amount) return SQLITE_OK;
  // Past the end reads as zeros, as SQLite expects of a short read.
  std::memset(static_cast<unsigned char*>(data) + there, 0, static_cast<size_t>(amount - there));
  return SQLITE_IOERR_SHORT_READ;
}

int memoryWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  MemoryFile& f = memoryOf(file);
  const sqlite3_int64 end = offset + amount;
  if (end > memoryFileBound.load(std::memory_order_relaxed) && f.disk) {
    if (const int rc = moveToDisk(file); rc != SQLITE_OK) return rc;
    return file->pMethods->xWrite(file, data, amount, offset);
  }
  if (end > f.capacity) {
    sqlite3_int64 capacity = std::max<sqlite3_int64>(f.capacity * 2, 64 << 10);
    while (capacity < end) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(f.bytes, capacity));
    if (!grown) return SQLITE_IOERR_NOMEM;
    f.bytes = grown;
    f.capacity = capacity;
  }
  if (offset > f.size) std::memset(f.bytes + f.size, 0, static_cast<size_t>(offset - f.size));
  std::memcpy(f.bytes + offset, data, static_cast<size_t>(amount));
  f.size = std::max(f.size, end);
  return SQLITE_OK;
}

int memoryTruncate(sqlite3_file* file, sqlite3_int64 size) {
  MemoryFile& f = memoryOf(file);
  f.size = std::min(f.size, size);
  return SQLITE_OK;
}

const sqlite3_io_methods kMemoryMethods =
    privateFile(memoryClose, memoryRead, memoryWrite, memoryTruncate,
                [](sqlite3_file* file, sqlite3_int64* size) {
                  *size = memoryOf(file).size;
                  return SQLITE_OK;
                });

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if (!name) {
    MemoryFile& m = memoryOf(file);
    m = MemoryFile{};
    m.self.pMethods = &kMemoryMethods;
    m.flags = flags;
    m.disk = reinterpret_cast<sqlite3_file*>(&m + 1);
    m.disk->pMethods = nullptr;
    if (outFlags) *outFlags = flags;
    return SQLITE_OK;
  }
  File& f = of(file);
  f = File{};
  f.inner = reinterpret_cast<sqlite3_file*>(&f + 1);
  const int rc = defaultVfs()->xOpen(defaultVfs(), name, f.inner, flags, outFlags);
  // The default file system's files all have the methods forwarded here; anything older stays
  // as it is.
  if (rc != SQLITE_OK || !f.inner->pMethods || f.inner->pMethods->iVersion < 3) {
    if (rc != SQLITE_OK) return rc;
    f.inner->pMethods->xClose(f.inner);
    return SQLITE_CANTOPEN;
  }
  f.self.pMethods = &kMethods;
  std::lock_guard guard(openMutex());
  if ((flags & SQLITE_OPEN_WAL) && name) {
    const auto it = databases().find(sqlite3_filename_database(name));
    if (it != databases().end()) {
      f.database = it->second;
      it->second->log = &f;
    }
  } else {
    // A database, or a file of another kind: its writes go straight through.
    f.name = name ? name : "";
    if (name && (flags & SQLITE_OPEN_MAIN_DB)) databases()[name] = &f;
  }
  return SQLITE_OK;
}

}  // namespace

void keepTemporaryFilesInMemoryUpTo(long long bytes) {
  memoryFileBound.store(bytes, std::memory_order_relaxed);
}

const char* walWriteBufferVfs() {
  static const char* const name =
      defaultVfs() ? registerWrappedVfs(
                         "norl-wal",
                         static_cast<int>(std::max(
                             sizeof(File) + static_cast<size_t>(defaultVfs()->szOsFile),
                             sizeof(MemoryFile) + static_cast<size_t>(defaultVfs()->szOsFile))),
                         xOpen)
                   : nullptr;
  return name;
}

}  // namespace norl
