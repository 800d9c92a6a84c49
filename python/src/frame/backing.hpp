// The pixels of a Python Image: either an owned 64-byte-aligned buffer
// (AlignedBytes) or memory that belongs to another Python object (a NumPy
// array, a buffer-protocol exporter, a DLPack producer) kept alive by the
// Backing. Also the size checks of owned buffers and typed views for kernels.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "frame/backing_types.hpp"
#include "frame/dlpack.hpp"
#include "mivra/image/image.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

// Accepts NumPy's names, character codes and native type strings ("uint8",
// "B", "|u1", "u8", ...); anything else raises ValueError
// "unsupported dtype {:?}; expected uint8, uint16, or float32".
Dtype dtype_from_numpy_str(std::string_view text);

// NumPy type number of a Dtype (NPY_UBYTE, NPY_USHORT, NPY_FLOAT, NPY_INT).
int numpy_typenum(Dtype d);

inline constexpr std::size_t kBufferAlign = 64;
inline constexpr std::size_t kMaxBufferBytes = 9223372036854775744ull;  // 2^63 - 64

// An owned byte buffer aligned to 64 bytes; an empty buffer still holds one
// byte. The memory comes from mivra::tensor::alloc_aligned_block: a zeroed
// large buffer is fresh zero pages, committed only where it is written, so a
// decoder that fails early has cost little. MemoryError "cannot allocate an
// image buffer of {} bytes" above 2^63 - 64 bytes, "out of memory allocating
// an image buffer of {} bytes" when the allocation fails.
class AlignedBytes {
 public:
  static AlignedBytes zeroed(std::size_t len);
  // The same for a decoder's output: from 4 MiB on it starts on a 2 MiB
  // boundary and is marked for transparent huge pages up to the next one, so
  // that every first write into it faults in 2 MiB, the ends included.
  static AlignedBytes zeroed_huge(std::size_t len);
  // As zeroed_huge, but not cleared: for a decoder that writes every byte
  // before the buffer is seen. Memory the C library hands back from its own
  // free lists then costs no clearing pass; fresh memory is still committed
  // only as it is written.
  static AlignedBytes uninitialized_huge(std::size_t len);
  static AlignedBytes from_slice(const void* data, std::size_t len);
  // For a caller that writes every byte before the buffer is seen.
  static AlignedBytes uninitialized(std::size_t len);
  // Like uninitialized, but nothing when the buffer cannot be had, for a
  // caller with its own MemoryError text.
  static std::optional<AlignedBytes> try_uninitialized(std::size_t len);

  AlignedBytes(AlignedBytes&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  AlignedBytes& operator=(AlignedBytes&& o) noexcept;
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  ~AlignedBytes();

  std::uint8_t* data() const { return ptr_; }
  std::size_t len() const { return len_; }
  std::size_t alloc_size() const { return len_ == 0 ? 1 : len_; }
  static constexpr std::size_t alignment() { return kBufferAlign; }

 private:
  AlignedBytes(std::uint8_t* p, std::size_t n) : ptr_(p), len_(n) {}
  std::uint8_t* ptr_;
  std::size_t len_;
};

// Checks a byte count against the owned-buffer limit (MemoryError).
void check_buffer_len(std::size_t len);

// The byte size of an array of `dims` elements of `item_size` bytes, or
// nullopt when it cannot be an array's size: a side above 2^63 - 1, or the
// product of the non-zero sides times the item size above 2^63 - 1. Sides
// of 0 are left out of the product, as NumPy does, so (0, 2^63 - 1, 3) is
// refused although it holds no element.
std::optional<std::size_t> checked_byte_size(std::span<const std::size_t> dims, std::size_t item_size);

// height * width * channels * item size of an owned image, multiplied in that
// order, or OverflowError "array dimensions [h, w, c] are too large" when a
// product overflows or exceeds 2^63 - 1 (a 0 side gives 0 from there on).
std::size_t byte_len(std::size_t height, std::size_t width, std::size_t channels, Dtype dtype);

// Memory owned by another Python object.
struct ForeignPixels {
  std::optional<dlpack::DlManagedOwner> dl_owner;
  PyObject* owner = nullptr;     // strong reference
  Py_buffer* buffer = nullptr;   // open buffer-protocol view, owned
  void* data = nullptr;
  std::int32_t device_type = dlpack::kDLCPU;
  std::int32_t device_id = 0;
  bool readonly = false;
};

class Backing {
 public:
  explicit Backing(AlignedBytes bytes) : v_(std::move(bytes)) {}
  explicit Backing(ForeignPixels foreign) : v_(std::move(foreign)) {}
  Backing(Backing&& o) noexcept : v_(std::move(o.v_)) { o.v_ = std::monostate{}; }
  Backing& operator=(Backing&& o) noexcept;
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  // Owned: frees the buffer. Foreign: releases the buffer view, then the
  // owner reference (deferred when this thread lacks the interpreter lock),
  // then runs the DLPack deleter (with the lock) if the interpreter lives.
  ~Backing() { reset(); }

  bool is_owned() const { return std::holds_alternative<AlignedBytes>(v_); }
  const AlignedBytes* owned() const { return std::get_if<AlignedBytes>(&v_); }
  const ForeignPixels* foreign() const { return std::get_if<ForeignPixels>(&v_); }
  ForeignPixels* foreign() { return std::get_if<ForeignPixels>(&v_); }

  void* data() const;
  bool readonly() const;
  std::int32_t device_type() const;
  std::int32_t device_id() const;
  bool is_host() const { return device_type() == dlpack::kDLCPU; }

  // ValueError "operation requires a host (CPU) image; ..." for device pixels.
  void ensure_host() const;

 private:
  void reset() noexcept;
  std::variant<std::monostate, AlignedBytes, ForeignPixels> v_;
};

// Zero-filled owned buffer of width*height*C*item bytes (OverflowError under
// checked_byte_size's rule, like the NumPy outputs; MemoryError as above).
template <std::size_t C>
std::pair<AlignedBytes, mivra::image::ImageSize> alloc_output_owned(Dtype dtype, std::size_t width,
                                                                      std::size_t height) {
  const std::size_t dims[3] = {height, width, C};
  const auto n = checked_byte_size(dims, item_size(dtype));
  if (!n) dims_too_large({height, width, C});
  return {AlignedBytes::zeroed(*n), mivra::image::ImageSize{width, height}};
}

// A typed view of a backing's pixels (shape [height, width, channels]).
// `writable` views refuse a read-only backing with ValueError
// "image is read-only; pass a writeable image". A device backing is a broken
// invariant (callers gate with ensure_host first). A channel count other than
// C is ImageError DataLengthMismatch(channels, C).
template <typename T, std::size_t C>
std::expected<mivra::image::Image<T, C>, mivra::image::ImageError> borrow_image(const Backing& backing,
                                                                                   std::size_t height,
                                                                                   std::size_t width,
                                                                                   std::size_t channels,
                                                                                   bool writable = false);

// Views kept read-only unless the caller asked for write access.
std::unique_ptr<mivra::tensor::MemoryResource> host_view_resource(void* data, std::size_t len, bool readonly);

}  // namespace zorvane

#include "frame/backing_inl.hpp"
