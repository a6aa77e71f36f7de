#include "core/util/Memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace norl {
namespace {

size_t dirtyPages() {
  uint64_t epoch = 1;
  size_t length = sizeof(epoch);
  EXPECT_EQ(mallctl("epoch", &epoch, &length, &epoch, length), 0);  // refreshes the statistics
  size_t pages = 0;
  length = sizeof(pages);
  EXPECT_EQ(mallctl("stats.arenas.4096.pdirty", &pages, &length, nullptr, 0), 0);
  return pages;
}

// Linked in but not first, jemalloc would sit beside the C library's malloc and serve nothing.
TEST(Memory, JemallocServesMallocAndHandsFreedPagesBack) {
  if (mallctl == nullptr) GTEST_SKIP() << "built without jemalloc";
  uint64_t* allocated = nullptr;
  size_t length = sizeof(allocated);
  ASSERT_EQ(mallctl("thread.allocatedp", &allocated, &length, nullptr, 0), 0);
  const uint64_t before = *allocated;
  constexpr size_t kSize = 2 << 20;  // under the size jemalloc hands back at once
  auto* block = static_cast<char*>(std::malloc(kSize));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kSize);
  EXPECT_GE(*allocated - before, kSize);
  std::free(block);

  EXPECT_GT(dirtyPages(), 0u);
  returnFreeMemory();
  EXPECT_EQ(dirtyPages(), 0u);
}

// A library may delete an object under a smaller type's size. jemalloc would file the block under
// that size and hand it out again for it, overlapping whatever lives after it.
TEST(Memory, ABlockDeletedUnderAWrongSizeIsNotHandedOutForThatSize) {
  if (mallctl == nullptr) GTEST_SKIP() << "built without jemalloc";
  // Volatile, so the compiler cannot pair the calls away.
  void* volatile block = ::operator new(96);
  ::operator delete(block, 24);
  void* volatile next = ::operator new(24);
  EXPECT_NE(next, block);
  ::operator delete(next, 24);
}

}  // namespace
}  // namespace norl
