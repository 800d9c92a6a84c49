/*
 * Plain loops over src.size() samples that convert one value at a time; dst must be at least as
 * long, since no length is checked here.
 */
#include "mivra/imgproc/convert/sample_types.hpp"

#include <cmath>

#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::convert {

void u16_from_u8(std::span<const std::uint8_t> src, std::span<std::uint16_t> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<std::uint16_t>(src[i] * 257u);
}

void u8_from_u16(std::span<const std::uint16_t> src, std::span<std::uint8_t> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<std::uint8_t>(src[i] >> 8);
}

void f32_from_u8(std::span<const std::uint8_t> src, std::span<float> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<float>(src[i]) / 255.0f;
}

void u8_from_f32(std::span<const float> src, std::span<std::uint8_t> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Rounding precedes the clamp: 0.5 gives 127.5 and then 128, while 1.7 gives about 433.5, then
    // 434, and saturates to 255.
    dst[i] = core::saturate_cast<std::uint8_t>(std::round(src[i] * 255.0f));
  }
}

}  // namespace mivra::imgproc::convert
