/*
 * Turns interleaved samples into normalized floats in two ways. The span functions compute x *
 * scale + bias per channel on the calling thread, one through RGB row kernels and one with a plain
 * loop for any channel count. The image functions compute (x - mean) / std through one shared
 * template, which checks the sizes and then works on groups of rows.
 */
#include "mivra/imgproc/normalize/normalize.hpp"

#include <algorithm>
#include <cmath>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/normalize/normalize_rows.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::normalize {

void normalize_rgb_u8(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t pixels,
                      const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  // The shortest of the three limits wins and a trailing partial pixel is left out: 14 source
  // samples give at most 4 pixels.
  const std::size_t n = std::min({src.size() / 3, pixels, dst.size() / 3});
  // Rounds down to whole groups of 8 pixels. For n = 21 the vector kernel takes 16 and the scalar
  // one the last 5, from sample 48 on.
  const std::size_t fused = n / 8 * 8;
  detail::affine_rgb_fused_vector(src.data(), dst.data(), fused, scale, bias);
  detail::affine_rgb_rounded_scalar(src.data() + 3 * fused, dst.data() + 3 * fused, n - fused, scale, bias);
}

void normalize_any(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t channels,
                   const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  // The source alone sets the length, so dst must hold at least src.size() floats, and channels
  // must not be zero.
  for (std::size_t j = 0; j < src.size(); ++j) {
    const std::size_t c = j % channels;
    const float x = src[j];
    if (c < 3) {
      const float product = x * scale[c];
      dst[j] = product + bias[c];
    } else {
      // Channels past the third ignore scale and bias; 255 becomes about 1.
      dst[j] = x * 0.003921569f;
    }
  }
}

namespace {

// (value - mean) / std per channel, in 16-row groups on the pool; the input's
// element type is widened to float first (exact for 8-bit values).
template <typename T>
std::expected<void, image::ImageError> mean_std(const image::Image<T, 3>& src, image::Image<float, 3>& dst,
                                                const std::array<float, 3>& mean, const std::array<float, 3>& std) {
  // Differing sizes return the error before anything is written.
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t row_len = src.row_stride();
  if (row_len == 0) return {};
  core::for_row_groups(src.height(), kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const T* s = src.row(r);
      float* d = dst.row_mut(r);
      for (std::size_t i = 0; i < row_len; i += 3) {
        // With mean 100 and std 50, a sample of 128 becomes 0.56.
        d[i] = (static_cast<float>(s[i]) - mean[0]) / std[0];
        d[i + 1] = (static_cast<float>(s[i + 1]) - mean[1]) / std[1];
        d[i + 2] = (static_cast<float>(s[i + 2]) - mean[2]) / std[2];
      }
    }
  });
  return {};
}

}  // namespace

std::expected<void, image::ImageError> normalize_mean_std(const image::Image<float, 3>& src,
                                                          image::Image<float, 3>& dst,
                                                          const std::array<float, 3>& mean,
                                                          const std::array<float, 3>& std) {
  return mean_std(src, dst, mean, std);
}

std::expected<void, image::ImageError> normalize_mean_std_u8(const image::Image<std::uint8_t, 3>& src,
                                                             image::Image<float, 3>& dst,
                                                             const std::array<float, 3>& mean,
                                                             const std::array<float, 3>& std) {
  return mean_std(src, dst, mean, std);
}

}  // namespace mivra::imgproc::normalize
