#pragma once

namespace norl {

// Hands the memory the allocator holds free back to the system: jemalloc's when it is linked in
// (NORL_JEMALLOC in the top CMakeLists), the C library's otherwise.
void returnFreeMemory();

}  // namespace norl
