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

HostResource::~HostResource() {
  if (len_ != 0 && ptr_ != kEmptyBlock) std::free(ptr_);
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
  if (layout.size == 0) {
    return std::make_unique<HostResource>(layout.align, 0, kEmptyBlock);
  }
  void* block = nullptr;
  if (layout.align <= 16 && layout.align <= layout.size) {
    block = std::calloc(layout.size, 1);
  } else if (layout.align <= (std::size_t{1} << 31)) {
    const std::size_t align = layout.align < 8 ? 8 : layout.align;
    if (posix_memalign(&block, align, layout.size) != 0) block = nullptr;
    if (block) std::memset(block, 0, layout.size);
  }
  if (!block) return std::unexpected(TensorAllocatorError::null_pointer());
  return std::make_unique<HostResource>(layout.align, layout.size, block);
}

AllocatorHandle host_alloc() {
  // A function-local static is initialised once, safely against concurrent
  // first calls, and never destroyed before the handles that reference it.
  static const AllocatorHandle* handle = new AllocatorHandle(std::make_shared<const CpuAllocator>());
  return *handle;
}

}  // namespace mivra::tensor
