// Row kernels of the single-to-half conversion: the scalar definition and its
// vector version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::preprocess::detail {

// dst[i] = half_from_float(src[i]) for i < n: the definition, and the vector
// version (half_simd.cpp) that gives the same bits.
void half_from_float_row_scalar(const float* src, std::uint16_t* dst, std::size_t n);
void half_from_float_row_vector(const float* src, std::uint16_t* dst, std::size_t n);

}  // namespace mivra::imgproc::preprocess::detail
