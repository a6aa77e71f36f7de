#pragma once

namespace norl {

// The name of a file system for SQLite that gathers a connection's writes to its write-ahead log
// into large writes: SQLite writes each page of a commit to the log with two system calls (its
// frame header, then the page), so a bulk commit of thousands of pages made tens of thousands
// of calls, each dear on a virtual machine. Everything else is the default file system's.
//
// What reaches the log is what SQLite wrote, in its order. A transaction's frames are all in the
// file before its commit returns (the commit's last frame ends the gathering, and a failed write
// fails the commit as before), so other connections, which read only committed frames, never
// miss one. The connection's own reads, syncs, truncations and closing of the log write out what
// is gathered first. SQLite's temporary files (opened without a name) are kept in memory.
// Registered on the first call; nullptr if it could not be.
const char* walWriteBufferVfs();

}  // namespace norl
