#include "core/store/MappedReads.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/store/WrappedVfs.h"

namespace norl {
namespace {

thread_local int mappedReadsDepth = 0;
// The outermost scope open on this thread, numbered across the process (0: none).
thread_local uint64_t mappedReadsPass = 0;
std::atomic<uint64_t> lastPass{0};
// Set on this thread when a page it was reading was found cut from under it (see onBusError).
thread_local bool pageCutHere = false;

// Where a mapping lies, as the bus error handler reads it: slots of the address range (0: free),
// and whether a read met the end of the file inside it, which takes it out of use.
struct Span {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
constexpr size_t kMostSpans = 64;
std::array<Span, kMostSpans> spans;

// One file's mapping, shared by every connection of the process that has the file open. It
// reaches well past the file's end, so the file can grow under it; only bytes inside the file as
// last seen are handed out (touching a mapped page past the end would kill the process).
struct Mapping {
  char* bytes = nullptr;
  uint64_t length = 0;            // mapped
  std::atomic<uint64_t> size{0};  // the file's size when last looked at
  int users = 0;                  // files open on it, under mappingsMutex()
  Span* span = nullptr;
};

// Another program may cut the file short at any moment (truncate, or a copy written over it,
// which empties it first), and a page already handed out then lies past its end: reading it
// raises SIGBUS, which would end the process. The size is looked at again at the start of every
// read, so a page past the end is read as usual and SQLite reports the short read as an error;
// a file cut during a read is caught here: the pages of the mapping from the faulting one on are
// replaced with zeros, the read goes on and fails (the pages no longer parse, and the thread is
// told; see MappedReads::pageCut), and the mapping is never used again. A bus error outside
// every mapping goes to the handler there was before.
struct sigaction previousBusAction {};
uintptr_t pageBytes = 4096;

void onBusError(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Span& s : spans) {
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    const uintptr_t from = at & ~(pageBytes - 1);
    if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    s.cut.store(true, std::memory_order_release);
    pageCutHere = true;
    return;
  }
  if (previousBusAction.sa_flags & SA_SIGINFO) {
    if (previousBusAction.sa_sigaction) {
      previousBusAction.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(signal);
    return;
  }
  // As if no handler had been there: the fault happens again once the handler returns.
  ::signal(SIGBUS, SIG_DFL);
}

// A free slot for a mapping's range, the handler installed first; nullptr when none is free.
Span* claimSpan(const char* bytes, uint64_t length) {
  static const bool installed = [] {
    if (const long page = ::sysconf(_SC_PAGESIZE); page > 0)
      pageBytes = static_cast<uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previousBusAction) == 0;
  }();
  if (!installed) return nullptr;
  for (Span& s : spans) {
    if (s.begin.load(std::memory_order_relaxed) != 0) continue;
    s.cut.store(false, std::memory_order_relaxed);
    s.end.store(reinterpret_cast<uintptr_t>(bytes) + length, std::memory_order_release);
    s.begin.store(reinterpret_cast<uintptr_t>(bytes), std::memory_order_release);
    return &s;
  }
  return nullptr;
}

// Never destroyed, as a store held by a static object may close its files after the static
// objects made later than it are gone.
std::mutex& mappingsMutex() {
  static auto* const m = new std::mutex;
  return *m;
}

std::map<std::pair<dev_t, ino_t>, Mapping*>& mappings() {
  static auto* const open = new std::map<std::pair<dev_t, ino_t>, Mapping*>;
  return *open;
}

struct File {
  sqlite3_file self;     // SQLite sees this, with our methods
  sqlite3_file* inner;   // the default file system's, in the same allocation right after
  const char* name;      // a database's name; nullptr for a file of another kind
  Mapping* mapping;      // once made
  bool unmappable;       // making it failed: not tried again
  sqlite3_int64 limit;   // what the connection asked of SQLite's own mapping, only reported
  uint64_t checkedPass;  // the read (see mappedReadsPass) that last looked at the file's size
};

File& of(sqlite3_file* file) {
  return *reinterpret_cast<File*>(file);
}
sqlite3_file* inner(sqlite3_file* file) {
  return of(file).inner;
}

// The descriptor through which SQLite's own file system has `opened` open, or -1. The process's
// POSIX locks on a file go with the close of any descriptor of it (fcntl(2)), whoever opened
// it, and SQLite guards only those it opened itself: a descriptor of our own, opened to map the
// file and closed again, left the store unlocked while its connections went on as if they held
// their locks, and another program then took the store for its only user (checkpointed and
// deleted the log Norl was committing to). So the file is mapped through SQLite's descriptor,
// which is never closed here. The unix file system keeps it right after its first three
// pointers; a file whose descriptor does not lead to the file under the name it was opened by
// is not mapped.
int sqliteDescriptor(const char* path, sqlite3_file* opened) {
  struct UnixFileHead {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int descriptor;
  };
  static const bool unixFiles = defaultVfs() && std::strncmp(defaultVfs()->zName, "unix", 4) == 0 &&
                                static_cast<size_t>(defaultVfs()->szOsFile) >= sizeof(UnixFileHead);
  if (!unixFiles) return -1;
  const int fd = reinterpret_cast<const UnixFileHead*>(opened)->descriptor;
  struct stat held {};
  struct stat named {};
  int moved = 1;
  if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      opened->pMethods->xFileControl(opened, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
      moved != 0 || ::stat(path, &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return -1;
  return fd;
}

// The file's size as SQLite's own descriptor of it finds it.
std::optional<uint64_t> sizeOf(sqlite3_file* opened) {
  sqlite3_int64 size = 0;
  if (opened->pMethods->xFileSize(opened, &size) != SQLITE_OK || size < 0) return std::nullopt;
  return static_cast<uint64_t>(size);
}

// The mapping of the file at path, which `opened` (a file of the default file system) has open,
// made or shared; nullptr when it cannot be made, or the name no longer leads to the file the
// connection has open (moved or replaced since), whose pages the mapping would not hold.
Mapping* mappingOf(const char* path, sqlite3_file* opened) {
  const int fd = sqliteDescriptor(path, opened);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  std::lock_guard guard(mappingsMutex());
  auto& open = mappings();
  if (const auto it = open.find({st.st_dev, st.st_ino}); it != open.end()) {
    ++it->second->users;
    return it->second;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // Room to grow into: the file's size again, at least a gigabyte (address space only).
  const uint64_t length = size + std::max<uint64_t>(size, uint64_t{1} << 30);
  // The mapping keeps the file's pages by itself: it needs no descriptor once made.
  void* bytes = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) return nullptr;
  // Unguarded, a file cut short would kill the process: such a mapping is not made.
  Span* span = claimSpan(static_cast<char*>(bytes), length);
  if (!span) {
    ::munmap(bytes, length);
    return nullptr;
  }
  auto* m = new Mapping;
  m->span = span;
  m->bytes = static_cast<char*>(bytes);
  m->length = length;
  m->size = size;
  m->users = 1;
  open.emplace(std::pair{st.st_dev, st.st_ino}, m);
  return m;
}

void letGo(Mapping* m) {
  std::lock_guard guard(mappingsMutex());
  if (--m->users > 0) return;
  for (auto it = mappings().begin(); it != mappings().end(); ++it)
    if (it->second == m) {
      mappings().erase(it);
      break;
    }
  m->span->begin.store(0, std::memory_order_release);
  m->span->end.store(0, std::memory_order_release);
  ::munmap(m->bytes, m->length);
  delete m;
}

int xClose(sqlite3_file* file) {
  File& f = of(file);
  const int rc = f.inner->pMethods->xClose(f.inner);
  if (f.mapping) letGo(f.mapping);
  f.mapping = nullptr;
  return rc;
}

int xRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  return inner(file)->pMethods->xRead(inner(file), data, amount, offset);
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return inner(file)->pMethods->xWrite(inner(file), data, amount, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return inner(file)->pMethods->xTruncate(inner(file), size);
}

int xSync(sqlite3_file* file, int flags) {
  return inner(file)->pMethods->xSync(inner(file), flags);
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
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
  if (op == SQLITE_FCNTL_MMAP_SIZE && of(file).name) {
    // The default file system would map the file itself on a later read; this one maps it
    // whole, whatever the limit.
    auto* limit = static_cast<sqlite3_int64*>(arg);
    const sqlite3_int64 was = of(file).limit;
    if (*limit >= 0) of(file).limit = *limit;
    *limit = was;
    return SQLITE_OK;
  }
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

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return inner(file)->pMethods->xShmLock(inner(file), offset, n, flags);
}

void xShmBarrier(sqlite3_file* file) {
  inner(file)->pMethods->xShmBarrier(inner(file));
}

int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return inner(file)->pMethods->xShmUnmap(inner(file), deleteFlag);
}

// No page from the mapping (*out stays null) sends SQLite to read the page as usual.
int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  File& f = of(file);
  if (mappedReadsDepth == 0 || !f.name || offset < 0 || amount <= 0) return SQLITE_OK;
  if (!f.mapping) {
    if (f.unmappable) return SQLITE_OK;
    f.mapping = mappingOf(f.name, f.inner);
    f.unmappable = f.mapping == nullptr;
    if (!f.mapping) return SQLITE_OK;
  }
  Mapping& m = *f.mapping;
  if (m.span->cut.load(std::memory_order_acquire)) return SQLITE_OK;
  const auto end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount);
  if (end > m.length) return SQLITE_OK;
  // The file's size as it is now, once a read and whenever a page lies past what was seen: it
  // grows as the store writes, and another program may have cut it short since.
  if (f.checkedPass != mappedReadsPass || end > m.size.load(std::memory_order_relaxed)) {
    const std::optional<uint64_t> size = sizeOf(f.inner);
    if (!size) return SQLITE_OK;
    m.size.store(*size, std::memory_order_relaxed);
    f.checkedPass = mappedReadsPass;
  }
  if (end > m.size.load(std::memory_order_relaxed)) return SQLITE_OK;
  *out = m.bytes + offset;
  return SQLITE_OK;
}

// The mapping outlives every page handed out (it goes with the file's last close), and SQLite's
// asking to drop it all (a null page) after another connection's commit changes nothing here:
// the mapping shows the file as it is now.
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) {
  return SQLITE_OK;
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

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File& f = of(file);
  f = File{};
  f.inner = reinterpret_cast<sqlite3_file*>(&f + 1);
  const int rc = defaultVfs()->xOpen(defaultVfs(), name, f.inner, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  if (!f.inner->pMethods || f.inner->pMethods->iVersion < 3) {
    if (f.inner->pMethods) f.inner->pMethods->xClose(f.inner);
    return SQLITE_CANTOPEN;
  }
  f.self.pMethods = &kMethods;
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) f.name = name;
  return SQLITE_OK;
}

}  // namespace

MappedReads::MappedReads() {
  if (mappedReadsDepth++ == 0) {
    mappedReadsPass = lastPass.fetch_add(1, std::memory_order_relaxed) + 1;
    pageCutHere = false;
  }
}

MappedReads::~MappedReads() {
  if (--mappedReadsDepth == 0) mappedReadsPass = 0;
}

bool MappedReads::pageCut() const {
  return pageCutHere;
}

const char* mappedReadVfs() {
  static const char* const name =
      defaultVfs()
          ? registerWrappedVfs("norl-mapped-read",
                               static_cast<int>(sizeof(File)) + defaultVfs()->szOsFile, xOpen)
          : nullptr;
  return name;
}

}  // namespace norl
