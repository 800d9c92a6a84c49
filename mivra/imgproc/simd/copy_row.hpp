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

}  // namespace mivra::imgproc::simd
