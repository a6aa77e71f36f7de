#pragma once

namespace norl {

// The name of a file system for SQLite that gathers a connection's writes to its write-ahead log
// into large writes: SQLite writes each page of a commit to the log with two system calls (its
// frame header, then the page), so a bulk commit of thousands of pages made tens of thousands
// of calls, each dear on a virtual machine. Everything else is the default file system's.
//
// What reaches the log is what SQLite wrote, in its order. A transaction's frames are all in the
// file before its commit returns (the commit's last frame ends the gathering, and a failed write
// fails the commit as before) and before any connection of any process can see the commit, so no
// reader ever misses one. Everything gathered is written while the connection still holds the
// log's write lock, which every process takes to write the log: nothing of it reaches the file
// once another connection may be writing there, a rolled-back transaction's frames included.
// The connection's own reads, syncs, truncations and closing of the log write out what is
// gathered first. SQLite's temporary files (opened without a name) are kept in memory up to a
// bound (256 MB each), then in a temporary file on disk.
// Registered on the first call; nullptr if it could not be.
const char* walWriteBufferVfs();

// The bound past which a temporary file leaves memory; for tests.
void keepTemporaryFilesInMemoryUpTo(long long bytes);

}  // namespace norl
