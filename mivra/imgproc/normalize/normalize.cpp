#include "mivra/imgproc/normalize/normalize.hpp"

#include <algorithm>
#include <cmath>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::normalize {

void normalize_rgb_u8(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t pixels,
                      const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  const std::size_t n = std::min({src.size() / 3, pixels, dst.size() / 3});
  const std::size_t fused = n / 8 * 8;
  for (std::size_t i = 0; i < fused * 3; i += 3) {
    for (std::size_t c = 0; c < 3; ++c) dst[i + c] = std::fma(scale[c], static_cast<float>(src[i + c]), bias[c]);
  }
  for (std::size_t i = fused * 3; i < n * 3; i += 3) {
    for (std::size_t c = 0; c < 3; ++c) dst[i + c] = bias[c] + scale[c] * static_cast<float>(src[i + c]);
  }
}


std::expected<void, image::ImageError> normalize_mean_std(const image::Image<float, 3>& src,
                                                          image::Image<float, 3>& dst,
                                                          const std::array<float, 3>& mean,
                                                          const std::array<float, 3>& std) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  par_iter_rows(src, dst, [&](std::span<const float, 3> s, std::span<float, 3> d) {
    d[0] = (s[0] - mean[0]) / std[0];
    d[1] = (s[1] - mean[1]) / std[1];
    d[2] = (s[2] - mean[2]) / std[2];
  });
  return {};
}

std::expected<void, image::ImageError> normalize_mean_std_u8(const image::Image<std::uint8_t, 3>& src,
                                                             image::Image<float, 3>& dst,
                                                             const std::array<float, 3>& mean,
                                                             const std::array<float, 3>& std) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t row_len = src.row_stride();
  core::for_row_groups(src.height(), kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::uint8_t* s = src.row(r);
      float* d = dst.row_mut(r);
      for (std::size_t i = 0; i < row_len; i += 3) {
        d[i] = (static_cast<float>(s[i]) - mean[0]) / std[0];
        d[i + 1] = (static_cast<float>(s[i + 1]) - mean[1]) / std[1];
        d[i + 2] = (static_cast<float>(s[i + 2]) - mean[2]) / std[2];
      }
    }
  });
  return {};
}

}  // namespace mivra::imgproc::normalize
