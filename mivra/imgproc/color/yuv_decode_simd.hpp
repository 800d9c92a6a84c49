// Vector steps of the YUV buffer decoders (Highway, dynamic dispatch). Each
// converts a prefix of the row and returns how many pixels it did; the scalar
// row functions of yuv_decode.hpp finish the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mivra/imgproc/color/yuv_decode.hpp"

namespace mivra::imgproc::color::yuv::simd {

std::size_t planar420_pair(const std::uint8_t* y0, const std::uint8_t* y1, kernels::ChromaRow c, std::uint8_t* d0,
                           std::uint8_t* d1, std::size_t width);
std::size_t packed422_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, Packed422Layout layout);

}  // namespace mivra::imgproc::color::yuv::simd
