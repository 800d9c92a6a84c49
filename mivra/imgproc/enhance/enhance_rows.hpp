// Row kernel of the 8-bit weighted addition: the scalar definition and its
// vector version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::enhance::detail {

// out[i] = saturate_trunc_u8(gamma + ((alpha * a[i]) + (beta * b[i]))), each step
// rounded to f32.
inline void add_weighted_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                                    float alpha, float beta, float gamma) {
  for (std::size_t i = 0; i < n; ++i) {
    const float pa = alpha * static_cast<float>(a[i]);
    const float pb = beta * static_cast<float>(b[i]);
    const float inner = pa + pb;
    out[i] = core::saturate_trunc_u8(gamma + inner);
  }
}

void add_weighted_row_vector(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float alpha, float beta, float gamma);

}  // namespace mivra::imgproc::enhance::detail
