// The loops run tap by tap over a whole row (tap outer, sample inner), so
// that every sample still receives its products in tap order while the inner
// loop is a plain element-wise multiply-add the compiler can vectorise. For
// each tap only the samples whose neighbour lies inside the image take part.
#include "mivra/imgproc/filter/separable_filter.hpp"

#include <algorithm>
#include <memory>

namespace mivra::imgproc::filter {

using image::Image;
using image::ImageError;

SeparableFilter::SeparableFilter(std::span<const float> kx, std::span<const float> ky)
    : kernel_x(kx.begin(), kx.end()), kernel_y(ky.begin(), ky.end()) {
  auto offsets = [](std::size_t n) {
    std::vector<std::int64_t> o(n);
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(n / 2);
    return o;
  };
  offsets_x = offsets(kx.size());
  offsets_y = offsets(ky.size());
}

namespace {

// [lo, hi) of the positions p in [0, n) whose neighbour p + off is in [0, n).
std::pair<std::size_t, std::size_t> inside(std::int64_t off, std::size_t n) {
  const auto sn = static_cast<std::int64_t>(n);
  const std::int64_t lo = std::clamp<std::int64_t>(-off, 0, sn);
  const std::int64_t hi = std::clamp<std::int64_t>(sn - off, 0, sn);
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(std::max(lo, hi))};
}

}  // namespace

template <std::size_t C>
  requires SeparableChannels<C>
std::expected<void, ImageError> separable_filter(const Image<float, C>& src, Image<float, C>& dst,
                                                 std::span<const float> kernel_x, std::span<const float> kernel_y) {
  if (kernel_x.empty() || kernel_y.empty()) {
    return std::unexpected(ImageError::invalid_kernel_length(kernel_x.size(), kernel_y.size()));
  }
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const SeparableFilter f(kernel_x, kernel_y);
  const std::size_t w = src.width(), h = src.height(), n = w * C;
  if (n == 0 || h == 0) return {};
  const float* s = src.as_slice().data();
  float* d = dst.as_slice_mut().data();
  auto t = std::make_unique<float[]>(n * h);  // zero-filled scratch image
  for (std::size_t y = 0; y < h; ++y) {
    const float* row = s + y * n;
    float* out = t.get() + y * n;
    for (std::size_t k = 0; k < f.kernel_x.size(); ++k) {
      const auto [lo, hi] = inside(f.offsets_x[k], w);
      const float wk = f.kernel_x[k];
      const std::int64_t shift = f.offsets_x[k] * static_cast<std::int64_t>(C);
      for (std::size_t i = lo * C; i < hi * C; ++i) out[i] = out[i] + wk * row[static_cast<std::int64_t>(i) + shift];
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    float* out = d + y * n;
    std::fill_n(out, n, 0.0f);
    for (std::size_t k = 0; k < f.kernel_y.size(); ++k) {
      const auto yy = static_cast<std::int64_t>(y) + f.offsets_y[k];
      if (yy < 0 || yy >= static_cast<std::int64_t>(h)) continue;
      const float wk = f.kernel_y[k];
      const float* row = t.get() + static_cast<std::size_t>(yy) * n;
      for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + wk * row[i];
    }
  }
  return {};
}

template std::expected<void, ImageError> separable_filter<1>(const Image<float, 1>&, Image<float, 1>&,
                                                             std::span<const float>, std::span<const float>);
template std::expected<void, ImageError> separable_filter<3>(const Image<float, 3>&, Image<float, 3>&,
                                                             std::span<const float>, std::span<const float>);

}  // namespace mivra::imgproc::filter
