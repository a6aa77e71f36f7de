#include "core/util/Memory.h"

#include <gtest/gtest.h>

#include <cstddef>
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
// that size and hand it out again for it, overlapping whatever lives after it. Each form of sized
// delete, scalar or array, plain or aligned, takes the size on trust.
struct SizedForm {
  const char* name;
  void* (*make)(std::size_t);
  void (*drop)(void*, std::size_t);
};
constexpr std::align_val_t kAlign{64};
const SizedForm kSizedForms[] = {
    {"scalar", [](std::size_t n) { return ::operator new(n); },
     [](void* p, std::size_t n) { ::operator delete(p, n); }},
    {"array", [](std::size_t n) { return ::operator new[](n); },
     [](void* p, std::size_t n) { ::operator delete[](p, n); }},
    {"scalarAligned", [](std::size_t n) { return ::operator new(n, kAlign); },
     [](void* p, std::size_t n) { ::operator delete(p, n, kAlign); }},
    {"arrayAligned", [](std::size_t n) { return ::operator new[](n, kAlign); },
     [](void* p, std::size_t n) { ::operator delete[](p, n, kAlign); }},
};

TEST(Memory, ABlockDeletedUnderAWrongSizeIsNotHandedOutForThatSize) {
  if (mallctl == nullptr) GTEST_SKIP() << "built without jemalloc";
  for (const SizedForm& form : kSizedForms) {
    SCOPED_TRACE(form.name);
    // Volatile, so the compiler cannot pair the calls away.
    void* volatile block = form.make(96);
    form.drop(block, 24);
    void* volatile next = form.make(24);
    EXPECT_NE(next, block);
    form.drop(next, 24);
  }
}

}  // namespace
}  // namespace norl
