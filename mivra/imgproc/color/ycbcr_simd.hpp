// Vector steps of the YCbCr/YUV kernels (Highway, dynamic dispatch). Each
// converts a prefix of the pixel run and returns how many pixels it did.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mivra/imgproc/color/ycbcr.hpp"

namespace mivra::imgproc::color::yuv::simd {

std::size_t ycc_from_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family);
std::size_t rgb_from_ycc_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family);
std::size_t ycc_from_rgb_f32(const float* src, float* dst, std::size_t n, YccKind family);
std::size_t rgb_from_ycc_f32(const float* src, float* dst, std::size_t n, YccKind family);

}  // namespace mivra::imgproc::color::yuv::simd
