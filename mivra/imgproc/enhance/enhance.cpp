/*
 * Blends two images with weights and shifts 8-bit samples by a brightness offset. Both blends
 * compare sizes before writing, so a refused call leaves dst as it was, and then work row by row.
 * Brightness takes two steps: brightness_offset turns the float delta into a bounded integer,
 * which adjust_brightness applies with saturation.
 */
#include "mivra/imgproc/enhance/enhance.hpp"

#include <algorithm>
#include <cmath>

#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/enhance/enhance_rows.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::enhance {

using image::Image;
using image::ImageError;

std::expected<void, ImageError> add_weighted(const Image<float, 3>& src1, float alpha, const Image<float, 3>& src2,
                                             float beta, float gamma, Image<float, 3>& dst) {
  if (src2.size() != src1.size()) {
    return std::unexpected(
        ImageError::invalid_image_size(src1.width(), src1.height(), src2.width(), src2.height()));
  }
  if (dst.size() != src1.size()) {
    return std::unexpected(ImageError::invalid_image_size(src1.width(), src1.height(), dst.width(), dst.height()));
  }
  // The order of the steps affects the result: with products 2^24 and -2^24 and gamma 1, this
  // gives 1, whereas adding gamma to the first product would round it away and give 0.
  par_iter_rows_val_two(src1, src2, dst, [alpha, beta, gamma](float a, float b, float& out) {
    const float pa = alpha * a;
    const float pb = beta * b;
    const float inner = pa + pb;
    out = gamma + inner;
  });
  return {};
}

std::expected<void, ImageError> add_weighted_u8(const Image<std::uint8_t, 3>& src1, float alpha,
                                                const Image<std::uint8_t, 3>& src2, float beta, float gamma,
                                                Image<std::uint8_t, 3>& dst) {
  if (src2.size() != src1.size()) {
    return std::unexpected(
        ImageError::invalid_image_size(src1.width(), src1.height(), src2.width(), src2.height()));
  }
  if (dst.size() != src1.size()) {
    return std::unexpected(ImageError::invalid_image_size(src1.width(), src1.height(), dst.width(), dst.height()));
  }
  const std::size_t row = src1.row_stride();
  if (row == 0) return {};
  // Each group writes only its own rows y0..y1 - 1 of dst, so the groups need no locking.
  core::for_row_groups(src1.height(), kRowsPerItem, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      detail::add_weighted_row_vector(src1.row(y), src2.row(y), dst.row_mut(y), row, alpha, beta, gamma);
    }
  });
  return {};
}

void float_to_u8_trunc(std::span<const float> src, std::span<std::uint8_t> dst) {
  // The shorter span sets the count; surplus dst bytes keep their values.
  const std::size_t n = std::min(src.size(), dst.size());
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = core::saturate_trunc_u8(src[i]);
  }
}

std::int32_t brightness_offset(float delta) {
  // Saturation comes first because converting an out-of-range float to an integer is undefined;
  // 1e10 becomes 2147483647, then 32767.
  const std::int32_t d = core::saturate_cast<std::int32_t>(std::round(delta));
  return std::clamp<std::int32_t>(d, -32768, 32767);
}

void adjust_brightness(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset) {
  if (offset >= 0) {
    // Capping before the narrowing matters: 300 would become 44, while 255 already drives any byte
    // to 255. The sum is formed in unsigned, where 200 + 100 stays 300 until it is limited.
    const auto add = static_cast<std::uint8_t>(std::min<std::int32_t>(offset, 255));
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned v = unsigned{src[i]} + add;
      dst[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
  } else {
    const auto sub = static_cast<std::uint8_t>(std::min<std::int32_t>(-offset, 255));
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] > sub ? src[i] - sub : 0);
  }
}

}  // namespace mivra::imgproc::enhance
