/*
 * Provides aligned host memory for tensors and ties each block to an object that frees it. The
 * allocator takes a zeroed block and wraps it in a HostResource, whose destructor picks the
 * matching way to release it. A block from alloc_aligned_block must go back through
 * free_aligned_block, because its address is usually not the one that malloc or calloc returned.
 */
#include "mivra/tensor/resource.hpp"

#include <cstdlib>
#include <cstring>

#include "mivra/core/fmt.hpp"

namespace mivra::tensor {
namespace {
// Non-null address that stands for an empty block and is never dereferenced.
void* const kEmptyBlock = reinterpret_cast<void*>(std::uintptr_t{1});
}  // namespace

std::string MemoryDomain::debug() const {
  switch (tag) {
    case Tag::Host: return "Host";
    case Tag::Device: return core::format("Device {{ id: {} }}", id);
    case Tag::Unified: return core::format("Unified {{ id: {} }}", id);
  }
  return "Host";
}

void* alloc_aligned_block(std::size_t len, std::size_t align, bool zeroed) {
  // The block starts `align` bytes or less after a slot that records what the
  // C library returned.
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  // At least pointer alignment, so the slot in front of the block is aligned too.
  const std::size_t a = align < alignof(void*) ? alignof(void*) : align;
  std::size_t total = 0;
  if (__builtin_add_overflow(len, a + sizeof(void*), &total)) return nullptr;
  void* base = zeroed ? std::calloc(total, 1) : std::malloc(total);
  if (base == nullptr) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  // Rounds up to a multiple of `a`. With 8-byte pointers, base 4112 and alignment 64, `first` is
  // 4120 and the block starts at 4160; the slot at 4152 still lies inside the allocation.
  const std::uintptr_t at = (first + a - 1) & ~(std::uintptr_t{a} - 1);
  std::memcpy(reinterpret_cast<void*>(at - sizeof(void*)), &base, sizeof base);
  return reinterpret_cast<void*>(at);
}

void free_aligned_block(void* block) noexcept {
  if (block == nullptr) return;
  void* base = nullptr;
  std::memcpy(&base, static_cast<std::uint8_t*>(block) - sizeof(void*), sizeof base);
  std::free(base);
}

HostResource::~HostResource() {
  // Empty resources carry the placeholder address, which must not reach free.
  if (len_ == 0 || ptr_ == kEmptyBlock) return;
  if (release_ == Release::AlignedBlock) {
    free_aligned_block(ptr_);
  } else {
    std::free(ptr_);
  }
}

std::string TensorAllocatorError::message() const {
  switch (kind_) {
    case Kind::InvalidLayout: return core::format("Invalid tensor layout {}", text_);
    case Kind::NullPointer: return "Null pointer";
    case Kind::UnsupportedAllocation:
      return "Cannot allocate with this allocator \xE2\x80\x94 use from_borrowed or a wrapping constructor";
    case Kind::AllocationFailed: return core::format("Allocation failed: {}", text_);
  }
  return {};
}

std::expected<std::unique_ptr<MemoryResource>, TensorAllocatorError> CpuAllocator::allocate(Layout layout) const {
  // An empty layout succeeds without allocating, and its alignment is not checked.
  if (layout.size == 0) {
    return std::make_unique<HostResource>(layout.align, 0, kEmptyBlock);
  }
  void* block = nullptr;
  // A larger alignment leaves `block` null and ends in the same error as a failed allocation.
  if (layout.align <= (std::size_t{1} << 31)) block = alloc_aligned_block(layout.size, layout.align, true);
  if (!block) return std::unexpected(TensorAllocatorError::null_pointer());
  return std::make_unique<HostResource>(layout.align, layout.size, block, HostResource::Release::AlignedBlock);
}

AllocatorHandle host_alloc() {
  // A function-local static is initialised once, safely against concurrent
  // first calls, and never destroyed before the handles that reference it.
  static const AllocatorHandle* handle = new AllocatorHandle(std::make_shared<const CpuAllocator>());
  return *handle;
}

}  // namespace mivra::tensor
