// Linked into every executable that uses jemalloc (see the top CMakeLists).
//
// jemalloc trusts the size a sized delete passes: it files the block under that size's class
// without looking it up. A library that deletes an object under a smaller type's size (the web
// engine does, as it tears a web view down) then has a 96-byte block handed out again as a
// 32-byte one, and the heap is corrupt from there: crashes and hangs far from the cause.
// The C library's allocator ignores the size, which is why the same program runs clean on it.
// These replacements drop the size, so jemalloc reads the block's true size from its own records.
// The array forms take a size on trust the same way, so they are replaced too.
#include <cstddef>
#include <new>

// The unsized deletes stay jemalloc's own: these pass the block on to them.
#pragma GCC diagnostic ignored "-Wsized-deallocation"

void operator delete(void* block, std::size_t) noexcept {
  ::operator delete(block);
}

void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
  ::operator delete(block, alignment);
}

void operator delete[](void* block, std::size_t) noexcept {
  ::operator delete[](block);
}

void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
  ::operator delete[](block, alignment);
}
