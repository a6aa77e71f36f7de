#include "core/util/Memory.h"

#include <malloc.h>

#include <cstddef>

// jemalloc's control call; null when the executable was linked without jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace norl {

void returnFreeMemory() {
  if (mallctl != nullptr) {
    // Arena 4096 stands for every arena (MALLCTL_ARENAS_ALL): their unused dirty pages go back.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
}

}  // namespace norl
