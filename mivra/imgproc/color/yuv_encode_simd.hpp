// Vector steps of the NV12 and YUYV encoders (Highway, dynamic dispatch). Each
// handles a prefix of the row and returns how many pixels it did.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::color::yuv::simd {

std::size_t encode_y_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
std::size_t nv12_chroma_row(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, std::size_t width);
std::size_t yuyv_from_rgb_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width);

}  // namespace mivra::imgproc::color::yuv::simd
