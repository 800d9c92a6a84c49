// Median filter drivers: argument rules, the generic window loop that
// defines the result, and the sorted form that the public function runs (the
// same bytes, tested against the generic loop).
#include "mivra/imgproc/filter/median.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/filter/median_rows.hpp"
#include "mivra/imgproc/filter/row_window.hpp"

namespace mivra::imgproc::filter {

using image::Image;
using image::ImageError;

namespace detail {

void median_generic_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                         std::size_t channels, std::size_t k, std::size_t y0, std::size_t y1) {
  const auto r = static_cast<std::ptrdiff_t>(k / 2);
  const std::size_t n = w * channels;
  std::array<std::uint8_t, 25> window{};
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        std::size_t m = 0;
        for (std::ptrdiff_t dy = -r; dy <= r; ++dy) {
          const std::uint8_t* row = src + clamp_row(static_cast<std::ptrdiff_t>(y) + dy, h) * n;
          for (std::ptrdiff_t dx = -r; dx <= r; ++dx) {
            window[m++] = row[clamp_row(static_cast<std::ptrdiff_t>(x) + dx, w) * channels + c];
          }
        }
        std::nth_element(window.begin(), window.begin() + m / 2, window.begin() + m);
        dst[y * n + x * channels + c] = window[m / 2];
      }
    }
  }
}

void median_sorted_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                        std::size_t channels, std::size_t k, std::size_t y0, std::size_t y1,
                        const MedianRowKernels& kernels) {
  if (k == 3) {
    kernels.rows3(src, dst, w, h, channels, y0, y1);
    return;
  }
  constexpr std::size_t r = 2;
  const std::size_t n = w * channels;
  const std::size_t padded_len = (w + 2 * r) * channels;
  // Column sorts over the positions of a row padded by r pixels on each side:
  // five rank rows. The sorts of the replicated border columns are those of
  // the edge columns, so the source rows are sorted in place of the padded
  // ones and the edge results copied outwards.
  auto sorted = std::make_unique_for_overwrite<std::uint8_t[]>(5 * padded_len);
  std::uint8_t* ranks[5];
  std::uint8_t* inner[5];
  for (std::size_t i = 0; i < 5; ++i) {
    ranks[i] = sorted.get() + i * padded_len;
    inner[i] = ranks[i] + r * channels;
  }
  const std::uint8_t* rows[5];
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t j = 0; j < 5; ++j) {
      rows[j] = src + clamp_row(static_cast<std::ptrdiff_t>(y + j) - static_cast<std::ptrdiff_t>(r), h) * n;
    }
    kernels.column_sort5(rows, inner, n);
    for (std::size_t i = 0; i < 5; ++i) {
      for (std::size_t p = 0; p < r; ++p) {
        std::memcpy(ranks[i] + p * channels, inner[i], channels);
        std::memcpy(inner[i] + n + p * channels, inner[i] + n - channels, channels);
      }
    }
    kernels.select25(ranks, dst + y * n, channels, n);
  }
}

}  // namespace detail

template <std::size_t C>
  requires MedianChannels<C>
std::expected<void, ImageError> median_blur(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                            std::size_t kernel_size) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  if (kernel_size != 3 && kernel_size != 5) {
    return std::unexpected(ImageError::invalid_kernel_length(kernel_size, kernel_size));
  }
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  // Row chunks of max(16, ceil(H / 4T)) rows; each chunk sorts its own window.
  const std::size_t threads = std::max<std::size_t>(1, core::max_threads());
  const std::size_t chunk = std::max<std::size_t>(16, (h + 4 * threads - 1) / (4 * threads));
  core::for_row_groups(h, chunk, [&](std::size_t, std::size_t y0, std::size_t y1) {
    detail::median_sorted_rows(s, d, w, h, C, kernel_size, y0, y1, detail::kVectorMedianKernels);
  });
  return {};
}

template std::expected<void, ImageError> median_blur<1>(const Image<std::uint8_t, 1>&, Image<std::uint8_t, 1>&,
                                                        std::size_t);
template std::expected<void, ImageError> median_blur<3>(const Image<std::uint8_t, 3>&, Image<std::uint8_t, 3>&,
                                                        std::size_t);

}  // namespace mivra::imgproc::filter
