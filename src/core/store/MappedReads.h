#pragma once

namespace norl {

// The name of a file system for SQLite's read connections that can hand the pages of a database
// straight out of a mapping of its file, without a system call each. A search at a million
// messages reads a thousand-odd index pages its connection has not cached yet, each a pread of
// its own; from a mapping they cost a few page faults.
//
// SQLite's own mapping is no use here: it stops at 2 GB (the library's build limit), where most of
// a large store's index lies further on, and a connection drops it whenever another one has
// committed, so beside a sync every read mapped the file afresh. This one is made once for each
// file in the process, through the descriptor SQLite's own file holds (closing a descriptor of
// our own would drop every lock the process holds on the file), and kept while a connection has
// the file open: the file's pages as the operating system holds them, the same bytes a read
// would return. Pages the log holds are read from the log as before; SQLite only asks for a
// mapped page when the file holds the one its snapshot sees. The store never shrinks its file (nothing vacuums it), but another program may
// (truncate, or a copy written over it): the file's size is looked at again at the start of
// every read, and a page past its end is read as usual (SQLite then reports the short read); a
// page cut away during a read reads as zeros instead of ending the process (see pageCut).
// Pages past what is mapped are read as usual too, and so is every page of a file whose name
// leads elsewhere by the time it would be mapped (moved or replaced): a mapping made by name
// would show another file.
//
// Only where a MappedReads is alive on the calling thread are pages handed out so; elsewhere the
// connection reads as the default file system does, into its page cache. Registered on the first
// call; nullptr if it could not be. A connection must also turn on SQLite's use of mapped pages
// (PRAGMA mmap_size above 0), whose limit this file system leaves aside.
const char* mappedReadVfs();

// While alive, read connections opened through mappedReadVfs() take their database pages on
// this thread from the file's mapping. Nests.
class MappedReads {
 public:
  MappedReads();
  ~MappedReads();
  MappedReads(const MappedReads&) = delete;
  MappedReads& operator=(const MappedReads&) = delete;
  // Whether, since the outermost scope on this thread began, a page it read was cut from the
  // file under it: what the read found is not the file's, even where it did not fail.
  [[nodiscard]] bool pageCut() const;
};

}  // namespace norl
