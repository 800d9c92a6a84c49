// Sample-type casts of whole images held as plain spans of samples: 8 <-> 16
// bits and 8 bits <-> single precision in [0, 1]. The caller checks sizes and
// allocates the destination (as many samples as the source).
#pragma once

#include <cstdint>
#include <span>

namespace mivra::imgproc::convert {

// v * 257 (0 -> 0, 255 -> 65535).
void u16_from_u8(std::span<const std::uint8_t> src, std::span<std::uint16_t> dst);
// v >> 8, the high byte (65535 -> 255, 32768 -> 128).
void u8_from_u16(std::span<const std::uint16_t> src, std::span<std::uint8_t> dst);
// v / 255 as a single-precision division.
void f32_from_u8(std::span<const std::uint8_t> src, std::span<float> dst);
// round(x * 255) with the product in single precision, ties away from zero,
// saturated to 0..255; NaN -> 0.
void u8_from_f32(std::span<const float> src, std::span<std::uint8_t> dst);

}  // namespace mivra::imgproc::convert
