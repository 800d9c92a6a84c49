// Row primitives of the morphology kernels: out[i] = min/max(a[i], b[i]).
// `out` may equal `a`, and `b` may lie after `a` in the same buffer (the
// in-place window doubling): every element is read before it is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::morphology::detail {

inline void min_rows_scalar(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::min(a[i], b[i]);
}
inline void max_rows_scalar(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::max(a[i], b[i]);
}

// Vector paths (rows_simd.cpp), same contracts.
void min_rows_vector(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
void max_rows_vector(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

using RowOp = void (*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t);

}  // namespace mivra::imgproc::morphology::detail
