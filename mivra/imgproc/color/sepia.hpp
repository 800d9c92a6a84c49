// Sepia toning of float RGB images: one fixed 3x3 matrix per pixel, no offset,
// no clamping.
//
//   R' = 0.393 R + 0.769 G + 0.189 B
//   G' = 0.349 R + 0.686 G + 0.168 B
//   B' = 0.272 R + 0.534 G + 0.131 B
#pragma once

#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/color/matrix.hpp"

namespace mivra::imgproc::color::sepia {

// The parameter block of matrix::matrix3_affine_f32: the matrix row by row,
// then three zero offsets.
inline constexpr matrix::Matrix3Affine kSepiaParams = {
    0.393f, 0.769f, 0.189f,  //
    0.349f, 0.686f, 0.168f,  //
    0.272f, 0.534f, 0.131f,  //
    0.0f,   0.0f,   0.0f,
};

// Tones src into dst of the same width and height, else returns
// InvalidImageSize(src w, src h, dst w, dst h) without writing anything.
[[nodiscard]] std::expected<void, image::ImageError> sepia_from_rgb_f32(const image::Image<float, 3>& src,
                                                                        image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::sepia
