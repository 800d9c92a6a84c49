// The blend row of CLAHE: the scalar definition and its vector version.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::clahe::detail {

// For columns [x0, x1) of one row: v = src[x], the four table bytes of v are
// the bytes of packed[v] (A = top-left, B = top-right, C = bottom-left,
// D = bottom-right tile, lowest byte first), and
//   top = fma(A, xa1[x], xa[x] * B), bottom = fma(C, xa1[x], xa[x] * D),
//   res = fma(top, ya1, ya * bottom),  dst[x] = clamp(round_half_even(res)).
inline void blend_run_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t x0, std::size_t x1,
                             const std::uint32_t* packed, const float* xa, const float* xa1, float ya, float ya1) {
  for (std::size_t x = x0; x < x1; ++x) {
    const std::uint32_t e = packed[src[x]];
    const auto a = static_cast<float>(e & 0xFF), b = static_cast<float>((e >> 8) & 0xFF);
    const auto c = static_cast<float>((e >> 16) & 0xFF), d = static_cast<float>(e >> 24);
    const float xb = xa[x] * b, xd = xa[x] * d;
    const float top = std::fma(a, xa1[x], xb);
    const float bottom = std::fma(c, xa1[x], xd);
    const float yb = ya * bottom;
    const float res = std::nearbyint(std::fma(top, ya1, yb));
    dst[x] = static_cast<std::uint8_t>(res < 0.0f ? 0.0f : (res > 255.0f ? 255.0f : res));
  }
}

// Same contract; vector fused multiply-adds where the target has them.
void blend_run_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t x0, std::size_t x1,
                      const std::uint32_t* packed, const float* xa, const float* xa1, float ya, float ya1);

using BlendRun = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, const std::uint32_t*,
                          const float*, const float*, float, float);

}  // namespace mivra::imgproc::clahe::detail
