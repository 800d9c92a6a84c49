/*
 * Turns dtype text into element types, checks sizes, allocates aligned pixel buffers and manages
 * who frees them. The AlignedBytes factories get their memory through the allocation helpers,
 * except the non-throwing one, which calls the block allocator directly. A Backing holds such a
 * buffer, foreign pixels or nothing, and its accessors answer from whichever it holds. Both move
 * assignments give up the old contents first and leave the source empty, so each block or
 * reference is released once.
 */
#include "frame/backing.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/gil.hpp"
#include "mivra/tensor/resource.hpp"
#include "mivra/core/checked.hpp"
#include "frame/numpy_api.hpp"

namespace zorvane {

Dtype dtype_from_numpy_str(std::string_view text) {
  struct Entry {
    std::string_view text;
    Dtype dtype;
  };
  static constexpr Entry kTable[] = {
      {"B", Dtype::U8},      {"u8", Dtype::U8},       {"|u1", Dtype::U8},     {"uint8", Dtype::U8},
      {"H", Dtype::U16},     {"u16", Dtype::U16},     {"<u2", Dtype::U16},    {"=u2", Dtype::U16},
      {"uint16", Dtype::U16}, {"f", Dtype::F32},      {"f32", Dtype::F32},    {"<f4", Dtype::F32},
      {"=f4", Dtype::F32},   {"float32", Dtype::F32}, {"i", Dtype::I32},      {"i32", Dtype::I32},
      {"<i4", Dtype::I32},   {"=i4", Dtype::I32},     {"int32", Dtype::I32},
  };
  // The match is exact and case-sensitive, so a big-endian string such as ">u2" falls through to
  // the error.
  for (const auto& e : kTable) {
    if (e.text == text) return e.dtype;
  }
  value_err(mivra::core::format("unsupported dtype {:?}; expected uint8, uint16, or float32", text));
}

int numpy_typenum(Dtype d) {
  switch (d) {
    case Dtype::U8: return NPY_UBYTE;
    case Dtype::U16: return NPY_USHORT;
    case Dtype::F32: return NPY_FLOAT;
    case Dtype::I32: return NPY_INT32;
  }
  return NPY_UBYTE;
}

void check_buffer_len(std::size_t len) {
  if (len > kMaxBufferBytes) memory_err(mivra::core::format("cannot allocate an image buffer of {} bytes", len));
}

namespace {

// Zeroed blocks come from calloc, so a large buffer is fresh zero pages that
// are committed only as they are written.
std::uint8_t* allocate_aligned(std::size_t len, bool zeroed, std::size_t align = kBufferAlign,
                               std::size_t capacity = 0) {
  check_buffer_len(len);
  // A length of 0 still requests one byte, so an empty buffer has a real address. A larger
  // capacity enlarges the block without changing the length that the error reports.
  void* p = mivra::tensor::alloc_aligned_block(std::max({len, capacity, std::size_t{1}}), align, zeroed);
  if (p == nullptr) memory_err(mivra::core::format("out of memory allocating an image buffer of {} bytes", len));
  return static_cast<std::uint8_t*>(p);
}

// A block of len bytes that starts on a 2 MiB boundary and is marked for
// transparent huge pages up to the next one (from 4 MiB on; smaller blocks
// are plain aligned ones).
std::uint8_t* allocate_huge(std::size_t len, bool zeroed) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // An oversized length also takes this path, so the limit check raises before the rounding below
  // could wrap around.
  if (len < 2 * kHuge || len > kMaxBufferBytes) return allocate_aligned(len, zeroed);
  // Rounds up to whole 2 MiB pages: 5 MiB gives a span of 6 MiB.
  const std::size_t span = (len + kHuge - 1) / kHuge * kHuge;
  // The whole span is allocated, not just len, so the advice below covers only memory of this
  // block. Its result is ignored because the block works without huge pages.
  std::uint8_t* p = allocate_aligned(len, zeroed, kHuge, span);
#ifdef MADV_HUGEPAGE
  ::madvise(p, span, MADV_HUGEPAGE);
#endif
  return p;
}

}  // namespace

AlignedBytes AlignedBytes::zeroed(std::size_t len) { return AlignedBytes(allocate_aligned(len, true), len); }

std::optional<AlignedBytes> AlignedBytes::try_uninitialized(std::size_t len) {
  // Tested here rather than through check_buffer_len, which would raise instead of returning
  // nothing.
  if (len > kMaxBufferBytes) return std::nullopt;
  void* p = mivra::tensor::alloc_aligned_block(len == 0 ? 1 : len, kBufferAlign, false);
  if (p == nullptr) return std::nullopt;
  if (len == 0) static_cast<std::uint8_t*>(p)[0] = 0;
  return AlignedBytes(static_cast<std::uint8_t*>(p), len);
}

AlignedBytes AlignedBytes::zeroed_huge(std::size_t len) { return AlignedBytes(allocate_huge(len, true), len); }

AlignedBytes AlignedBytes::uninitialized_huge(std::size_t len) {
  std::uint8_t* p = allocate_huge(len, false);
  if (len == 0) p[0] = 0;
  return AlignedBytes(p, len);
}

AlignedBytes AlignedBytes::uninitialized(std::size_t len) {
  std::uint8_t* p = allocate_aligned(len, false);
  if (len == 0) p[0] = 0;
  return AlignedBytes(p, len);
}

AlignedBytes AlignedBytes::from_slice(const void* data, std::size_t len) {
  std::uint8_t* p = allocate_aligned(len, false);
  // An empty source may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (len != 0) std::memcpy(p, data, len);
  else p[0] = 0;
  return AlignedBytes(p, len);
}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& o) noexcept {
  if (this != &o) {
    mivra::tensor::free_aligned_block(ptr_);
    ptr_ = std::exchange(o.ptr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

AlignedBytes::~AlignedBytes() { mivra::tensor::free_aligned_block(ptr_); }

std::optional<std::size_t> checked_byte_size(std::span<const std::size_t> dims, std::size_t item_size) {
  constexpr auto kMax = static_cast<std::size_t>(INT64_MAX);
  // Starts from the item size, so with 2-byte items {4, 0, 3} runs 2, 8, 24 and the result is 0
  // because of the empty side.
  std::size_t nonzero = item_size;
  bool empty = false;
  for (const std::size_t d : dims) {
    if (d > kMax) return std::nullopt;
    if (d == 0) {
      empty = true;
      continue;
    }
    // Both tests are needed: 2^62 times 2 fits in 64 unsigned bits but exceeds the signed limit.
    if (__builtin_mul_overflow(nonzero, d, &nonzero) || nonzero > kMax) return std::nullopt;
  }
  return empty ? 0 : nonzero;
}

std::size_t byte_len(std::size_t height, std::size_t width, std::size_t channels, Dtype dtype) {
  // Multiplied in this order: a zero side makes every later product 0, so an
  // image with no pixel has a byte length of 0 whatever its other sides are.
  std::size_t n = height;
  // The chain stops at the first overflow, so sides 2^40, 2^40, 0 are refused although a later
  // factor is 0.
  const bool overflow = __builtin_mul_overflow(n, width, &n) || __builtin_mul_overflow(n, channels, &n) ||
                        __builtin_mul_overflow(n, item_size(dtype), &n) || n > static_cast<std::size_t>(INT64_MAX);
  if (overflow) dims_too_large({height, width, channels});
  return n;
}

Backing& Backing::operator=(Backing&& o) noexcept {
  if (this != &o) {
    reset();
    v_ = std::move(o.v_);
    // A moved-from variant keeps its alternative, and moving ForeignPixels merely copies its raw
    // pointers. Without this line the source would release the same view and owner again.
    o.v_ = std::monostate{};
  }
  return *this;
}

// The pointer is mutable even for read-only pixels, so a writer must check readonly() first.
void* Backing::data() const {
  if (auto* b = std::get_if<AlignedBytes>(&v_)) return b->data();
  if (auto* f = std::get_if<ForeignPixels>(&v_)) return f->data;
  return nullptr;
}

bool Backing::readonly() const {
  if (auto* f = std::get_if<ForeignPixels>(&v_)) return f->readonly;
  return false;
}

// Anything that is not foreign, an emptied backing included, counts as host memory.
std::int32_t Backing::device_type() const {
  if (auto* f = std::get_if<ForeignPixels>(&v_)) return f->device_type;
  return dlpack::kDLCPU;
}

std::int32_t Backing::device_id() const {
  if (auto* f = std::get_if<ForeignPixels>(&v_)) return f->device_id;
  return 0;
}

void Backing::ensure_host() const {
  if (!is_host()) {
    value_err(mivra::core::format(
        "operation requires a host (CPU) image; this image is on device (device_type={}); move it to the host "
        "first by calling .cpu() on this image before this operation",
        device_type()));
  }
}

void Backing::reset() noexcept {
  if (auto* f = std::get_if<ForeignPixels>(&v_)) {
    release_buffer_view(std::exchange(f->buffer, nullptr));
    drop_later(std::exchange(f->owner, nullptr));
    // The DLPack owner runs its deleter under PyGILState_Ensure itself.
    f->dl_owner.reset();
  }
  // Destroying the held alternative is what frees an owned buffer.
  v_ = std::monostate{};
}

std::unique_ptr<mivra::tensor::MemoryResource> host_view_resource(void* data, std::size_t len, bool readonly) {
  return std::make_unique<mivra::tensor::ForeignResource>(mivra::tensor::MemoryDomain::host(), data, len, nullptr,
                                                          readonly);
}

}  // namespace zorvane
