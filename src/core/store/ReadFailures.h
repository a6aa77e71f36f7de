#pragma once

#include <cstdint>
#include <string>

namespace norl {

// The store's read paths that never raise give nothing for a read that fails, as they do for
// nothing found. A caller to whom the two must differ (an agent's token check: a store that cannot
// be read is no refused token) compares this count of the reads that failed on the calling thread
// before and after its read.
uint64_t storeReadFailuresOnThisThread();

// SQLite's message for the last read that failed on the calling thread; empty before the first.
std::string lastStoreReadFailureOnThisThread();

}  // namespace norl
