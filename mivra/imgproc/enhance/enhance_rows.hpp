// Row kernel of the 8-bit weighted addition: the scalar definition and its
// vector version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::enhance::detail {

// min(255, trunc(t)) with negative values and NaN giving 0.
inline std::uint8_t trunc_to_u8(float t) {
  const float c = t > 0.0f ? (t < 255.0f ? t : 255.0f) : 0.0f;
  return static_cast<std::uint8_t>(static_cast<int>(c));
}

// out[i] = trunc_to_u8(gamma + ((alpha * a[i]) + (beta * b[i]))), each step
// rounded to f32.
inline void add_weighted_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                                    float alpha, float beta, float gamma) {
  for (std::size_t i = 0; i < n; ++i) {
    const float pa = alpha * static_cast<float>(a[i]);
    const float pb = beta * static_cast<float>(b[i]);
    const float inner = pa + pb;
    out[i] = trunc_to_u8(gamma + inner);
  }
}

void add_weighted_row_vector(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float alpha, float beta, float gamma);

}  // namespace mivra::imgproc::enhance::detail
