// A row of bytes copied by whole vectors with stores aligned to the
// destination: for rows of a few kilobytes glibc's memcpy takes `rep movsb`,
// which ran about 20 % slower here, and NumPy arrays start 16 bytes past a
// cache line, so unaligned vector stores would straddle two lines. Used by
// the kernels whose rows are plain copies (padding's middle, vertical flip,
// crop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mivra::imgproc::simd {

// out[k] = in[k] for k < n (the scalar definition).
inline void copy_row_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (n != 0) std::memcpy(out, in, n);
}

// The same bytes; the ranges must not overlap.
void copy_row_vector(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// `rows` rows of n bytes, row r copied by copy_row_vector from in + r *
// in_stride to out + r * out_stride (strides in bytes; the source's is
// negative for rows read upwards). While a row is copied, the lines of the
// next source row are prefetched: the hardware prefetcher follows each row
// only once it has seen a few lines of it, and rows of a few kilobytes
// restarted it often enough that a 1920x1080 vertical flip on one thread took
// about 8 % longer than one copy of the same bytes.
void copy_rows(const std::uint8_t* in, std::ptrdiff_t in_stride, std::uint8_t* out, std::ptrdiff_t out_stride,
               std::size_t n, std::size_t rows);

// From this many bytes on, copy_bytes copies in parallel.
inline constexpr std::size_t kParallelCopyBytes = std::size_t{1} << 20;

// out[k] = in[k] for k < n, the ranges not overlapping: one memcpy below
// kParallelCopyBytes, else pieces of kCopyPieceBytes (the last may be
// shorter) copied by memcpy on the shared pool. On one thread that is the
// one memcpy NumPy's own copy makes of a contiguous array; copy_row_vector
// was no faster there.
inline constexpr std::size_t kCopyPieceBytes = std::size_t{1} << 18;
void copy_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace mivra::imgproc::simd
