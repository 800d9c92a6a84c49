#include "mivra/imgproc/preprocess/half.hpp"

#include <algorithm>
#include <bit>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/preprocess/half_rows.hpp"

namespace mivra::imgproc::preprocess {

// Rounding to nearest even on the bit pattern (after F. Giesen's
// float_to_half_fast3_rtne): normal halves rebias the exponent and round the
// 13 dropped mantissa bits with a carry that may reach the exponent (65520
// and up become infinity); subnormal halves come from one float addition of
// 0.5, whose unit in the last place is the half subnormal step 2^-24, so the
// FPU does the rounding.
std::uint16_t half_from_float(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = bits & 0x80000000u;
  const std::uint32_t a = bits ^ sign;
  std::uint32_t h;
  if (a >= 0x47800000u) {  // 2^16 and up, infinities, NaN
    h = a > 0x7F800000u ? (0x7E00u | ((a >> 13) & 0x3FFu)) : 0x7C00u;
  } else if (a < 0x38800000u) {  // below 2^-14: subnormal or zero
    h = std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) + 0.5f) - 0x3F000000u;
  } else {
    h = (a + 0xC8000FFFu + ((a >> 13) & 1u)) >> 13;
  }
  return static_cast<std::uint16_t>(h | (sign >> 16));
}

float float_from_half(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1Fu;
  const std::uint32_t m = h & 0x3FFu;
  std::uint32_t bits;
  if (e == 0) {
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(m) * 0x1p-24f);  // exact
  } else if (e == 31) {
    bits = 0x7F800000u | (m << 13);
  } else {
    bits = ((e + 112u) << 23) | (m << 13);
  }
  return std::bit_cast<float>(bits | sign);
}

void detail::half_from_float_row_scalar(const float* src, std::uint16_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = half_from_float(src[i]);
}

void half_from_float_parallel(const float* src, std::uint16_t* dst, std::size_t n) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  core::parallel_for_items((n + kBlock - 1) / kBlock, [&](std::size_t b0, std::size_t b1) {
    const std::size_t begin = b0 * kBlock, end = std::min(n, b1 * kBlock);
    detail::half_from_float_row_vector(src + begin, dst + begin, end - begin);
  });
}

void float_from_half_n(const std::uint16_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = float_from_half(src[i]);
}

}  // namespace mivra::imgproc::preprocess
