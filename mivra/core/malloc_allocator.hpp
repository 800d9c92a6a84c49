// An allocator over malloc/free for buffers whose size comes from the caller
// (structuring elements, tile tables, scratch sized by a kernel argument). A
// size that cannot be allocated throws std::bad_alloc, which the Python layer
// turns into MemoryError; unlike a failed operator new, a null malloc is also
// an ordinary failure under the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace mivra::core {

template <typename T>
struct MallocAllocator {
  using value_type = T;

  MallocAllocator() noexcept = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <typename U>
  friend bool operator==(const MallocAllocator&, const MallocAllocator<U>&) noexcept {
    return true;
  }
};

// A vector whose storage comes from MallocAllocator.
template <typename T>
using SizedVector = std::vector<T, MallocAllocator<T>>;

}  // namespace mivra::core
