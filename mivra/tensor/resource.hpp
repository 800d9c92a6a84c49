// Memory blocks behind tensors: the MemoryResource interface, owned host blocks
// (HostResource), borrowed blocks (ForeignResource), and the process-wide
// zero-filling host allocator (CpuAllocator behind host_alloc()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace mivra::tensor {

// Where a block lives. Host code must not touch Device memory.
struct MemoryDomain {
  enum class Tag : std::uint8_t { Host = 0, Device = 1, Unified = 2 };
  Tag tag = Tag::Host;
  std::int32_t id = 0;

  static constexpr MemoryDomain host() { return {Tag::Host, 0}; }
  static constexpr MemoryDomain device(std::int32_t id) { return {Tag::Device, id}; }
  static constexpr MemoryDomain unified(std::int32_t id) { return {Tag::Unified, id}; }

  // "Host", "Device { id: 3 }", "Unified { id: 3 }".
  std::string debug() const;
  friend bool operator==(const MemoryDomain& a, const MemoryDomain& b) {
    return a.tag == b.tag && (a.tag == Tag::Host || a.id == b.id);
  }
};

class MemoryResource {
 public:
  virtual ~MemoryResource() = default;
  virtual void* as_ptr() const = 0;
  virtual std::size_t len_bytes() const = 0;
  virtual MemoryDomain domain() const = 0;
  virtual bool is_readonly() const = 0;
};

// A host block of `len` bytes at a multiple of `align` (a power of two), from
// calloc (`zeroed`) or malloc with room for the alignment. The C library
// serves large zeroed requests with fresh anonymous mappings, so their pages
// are committed only when first written: a buffer that a decoder fills need
// not be touched before. Null when no memory is available or the size
// overflows. Released with free_aligned_block.
void* alloc_aligned_block(std::size_t len, std::size_t align, bool zeroed);
// Releases a block of alloc_aligned_block (null is ignored).
void free_aligned_block(void* block) noexcept;

// An owned block from the C library's allocator; freed with free() unless
// empty, or with free_aligned_block when it came from alloc_aligned_block.
class HostResource final : public MemoryResource {
 public:
  enum class Release : std::uint8_t { Free, AlignedBlock };
  HostResource(std::size_t align, std::size_t len, void* ptr, Release release = Release::Free)
      : align_(align), len_(len), ptr_(ptr), release_(release) {}
  ~HostResource() override;
  HostResource(const HostResource&) = delete;
  HostResource& operator=(const HostResource&) = delete;

  void* as_ptr() const override { return ptr_; }
  std::size_t len_bytes() const override { return len_; }
  MemoryDomain domain() const override { return MemoryDomain::host(); }
  bool is_readonly() const override { return false; }
  std::size_t align() const { return align_; }

 private:
  std::size_t align_;
  std::size_t len_;
  void* ptr_;
  Release release_;
};

// A borrowed block; `owner` (may be empty) keeps the real owner alive. The
// bytes are never freed by this object.
class ForeignResource final : public MemoryResource {
 public:
  ForeignResource(MemoryDomain domain, void* ptr, std::size_t len, std::shared_ptr<void> owner,
                  bool readonly)
      : domain_(domain), ptr_(ptr), len_(len), owner_(std::move(owner)), readonly_(readonly) {}

  void* as_ptr() const override { return ptr_; }
  std::size_t len_bytes() const override { return len_; }
  MemoryDomain domain() const override { return domain_; }
  bool is_readonly() const override { return readonly_; }
  const std::shared_ptr<void>& owner() const { return owner_; }

 private:
  MemoryDomain domain_;
  void* ptr_;
  std::size_t len_;
  std::shared_ptr<void> owner_;
  bool readonly_;
};

class TensorAllocatorError {
 public:
  enum class Kind : std::uint8_t { InvalidLayout, NullPointer, UnsupportedAllocation, AllocationFailed };

  static TensorAllocatorError invalid_layout(std::string layout_error) {
    return {Kind::InvalidLayout, std::move(layout_error)};
  }
  static TensorAllocatorError null_pointer() { return {Kind::NullPointer, {}}; }
  static TensorAllocatorError unsupported_allocation() { return {Kind::UnsupportedAllocation, {}}; }
  static TensorAllocatorError allocation_failed(std::string why) {
    return {Kind::AllocationFailed, std::move(why)};
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const TensorAllocatorError&, const TensorAllocatorError&) = default;

 private:
  TensorAllocatorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct Layout {
  std::size_t size;
  std::size_t align;  // a power of two
};

class TensorAllocator {
 public:
  virtual ~TensorAllocator() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<MemoryResource>, TensorAllocatorError> allocate(
      Layout layout) const = 0;
};

using AllocatorHandle = std::shared_ptr<const TensorAllocator>;

// Hands out zero-filled host blocks from alloc_aligned_block: pages of large
// blocks are committed only when written. A zero-byte request obtains no
// memory.
class CpuAllocator final : public TensorAllocator {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<MemoryResource>, TensorAllocatorError> allocate(
      Layout layout) const override;
};

// The process-wide CpuAllocator handle, created on first use.
AllocatorHandle host_alloc();

}  // namespace mivra::tensor
