// Drivers of the 8-bit blurs: argument rules, kernel choice and the split of
// the rows into independent stripes.
//
// A stripe filters the rows it needs horizontally into a ring of filtered
// rows (row_window.hpp) and combines them vertically. Every output row is
// computed the same way whichever stripe holds it, so the split does not
// change a byte.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/filter/blur_rows.hpp"
#include "mivra/imgproc/filter/gaussian_blur.hpp"
#include "mivra/imgproc/filter/kernels.hpp"
#include "mivra/imgproc/filter/row_window.hpp"

namespace mivra::imgproc::filter {

using image::Image;
using image::ImageError;

namespace detail {
namespace {

// Runs the rows [0, h) as stripes of `stripe_rows` rows. hrow(padded, out)
// filters one padded source row (rx replicated pixels on each side) into W*C
// bytes; vrow(rows, out) combines `taps` filtered rows (rows[j] is row
// y - taps/2 + j, clamped) into one output row.
template <class HRow, class VRow>
void run_stripes(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t channels,
                 std::size_t rx, std::size_t taps, std::size_t stripe_rows, HRow hrow, VRow vrow) {
  // Row length in bytes, also the distance between rows, as rows are stored without gaps.
  const std::size_t n = w * channels;
  const std::size_t padded_len = (w + 2 * rx) * channels;
  // Rounds up, so the last stripe may be short: 10 rows in stripes of 4 make 3 stripes, the last
  // covering rows 8 and 9. stripe_rows must not be 0.
  const std::size_t stripes = (h + stripe_rows - 1) / stripe_rows;
  core::parallel_for_items(stripes, [&](std::size_t s0, std::size_t s1) {
    // Allocated inside the callback, so concurrent calls never share it. It starts uninitialised,
    // which is fine because pad_row runs before each hrow.
    auto padded = std::make_unique_for_overwrite<std::uint8_t[]>(padded_len);
    for (std::size_t s = s0; s < s1; ++s) {
      // Windows at a stripe's edge also need source rows that belong to its neighbours. Each
      // stripe filters those again for itself, which repeats a little work but removes any waiting
      // between stripes.
      const std::size_t y0 = s * stripe_rows;
      for_row_windows(
          h, taps, n, y0, std::min(h, y0 + stripe_rows),
          [&](std::size_t r, std::uint8_t* out) {
            pad_row(src + r * n, padded.get(), n, channels, rx);
            hrow(padded.get(), out);
          },
          [&](std::size_t y, const std::uint8_t* const* rows) { vrow(rows, dst + y * n); });
    }
  });
}

// Zero taps at the two ends contribute nothing: the number that can be
// dropped from each end alike, which keeps the centre (wide kernels with a
// small sigma, boxes of 513 taps and more).
std::size_t zero_margin(const std::uint8_t* k, std::size_t taps) {
  // For {0, 0, 64, 128, 64, 0, 0} m stops at 2 and three taps remain. For {0, 5, 6} it stays 0,
  // since dropping only the left zero would move the centre. The bound 2 * m + 1 < taps keeps at
  // least one tap even when all are zero.
  std::size_t m = 0;
  while (2 * m + 1 < taps && k[m] == 0 && k[taps - 1 - m] == 0) ++m;
  return m;
}

}  // namespace

// Blurs with one kernel per axis, using either the fixed seven-tap kernels or the general ones.
// Both lengths must be odd, and exactly 7 when sym7 is set, because that branch ignores taps_x and
// taps_y. src and dst must not overlap: a stripe writes its output while a neighbour may still
// read those source rows.
void striped_blur(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t channels,
                  const std::uint8_t* kernel_x, std::size_t taps_x, const std::uint8_t* kernel_y,
                  std::size_t taps_y, bool sym7, const BlurRowKernels& kernels) {
  const std::size_t n = w * channels;
  const std::size_t threads = std::max<std::size_t>(1, core::max_threads());
  // About one stripe per thread: 100 rows on 8 threads give 13 rows each, with 9 left for the
  // last.
  const std::size_t stripe_rows = std::max<std::size_t>(1, (h + threads - 1) / threads);
  if (sym7) {
    // Radius 3 and 7 taps are fixed here, and zero end taps are not trimmed, because these kernels
    // take no length.
    run_stripes(
        src, dst, w, h, channels, 3, 7, stripe_rows,
        [&](const std::uint8_t* padded, std::uint8_t* out) { kernels.hpass_sym7(padded, out, n, channels, kernel_x); },
        [&](const std::uint8_t* const* rows, std::uint8_t* out) { kernels.vpass_sym7(rows, out, n, kernel_y); });
  } else {
    // Each axis is trimmed on its own. This has to come before run_stripes, since the padding
    // radius and the window height are taken from the trimmed lengths: 9 taps with two zeros at
    // each end become 5 taps and radius 2. Removing a pair keeps the length odd.
    const std::size_t mx = zero_margin(kernel_x, taps_x), my = zero_margin(kernel_y, taps_y);
    kernel_x += mx;
    taps_x -= 2 * mx;
    kernel_y += my;
    taps_y -= 2 * my;
    run_stripes(
        src, dst, w, h, channels, taps_x / 2, taps_y, stripe_rows,
        [&](const std::uint8_t* padded, std::uint8_t* out) {
          kernels.hpass(padded, out, n, channels, kernel_x, taps_x);
        },
        [&](const std::uint8_t* const* rows, std::uint8_t* out) { kernels.vpass(rows, out, n, kernel_y, taps_y); });
  }
}

// Blurs with the fixed three-tap kernels, which take no weights. The image must not be empty: on
// the small-image path chunk_rows equals h, and run_stripes divides by it.
void binomial_blur(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t channels,
                   const BlurRowKernels& kernels) {
  const std::size_t n = w * channels;
  // 2^18 = 262144 pixels, so a 512 x 512 image is just large enough to be split. Smaller ones run
  // as a single stripe.
  constexpr std::size_t kSerialBelow = std::size_t{1} << 18;
  std::size_t chunk_rows = h;
  if (w * h >= kSerialBelow) {
    const std::size_t threads = std::max<std::size_t>(1, core::max_threads());
    // At least 16 rows per stripe keeps the repeated edge rows a small share: 512 rows on 64
    // threads would give 8 each and are raised to 16, making 32 stripes.
    chunk_rows = std::max<std::size_t>(16, (h + threads - 1) / threads);
  }
  // With 3 taps the window holds the row above, the row itself and the row below, clamped at the
  // image edges.
  run_stripes(
      src, dst, w, h, channels, 1, 3, chunk_rows,
      [&](const std::uint8_t* padded, std::uint8_t* out) { kernels.binomial_h(padded, out, n, channels); },
      [&](const std::uint8_t* const* rows, std::uint8_t* out) {
        kernels.binomial_v(rows[0], rows[1], rows[2], out, n);
      });
}

}  // namespace detail

namespace {

// Kernel size from a sigma: (2 * round(4 * sigma) + 1) with bit 0 set, in
// single precision, saturated to the size type.
std::size_t size_from_sigma(float sigma) {
  // Sigma 1.5 gives r = 6 and 13 taps; sigma 0.1 gives r = 0 and a single tap.
  const float r = std::round(4.0f * sigma);
  const float k = (r + r) + 1.0f;
  // Large floats cannot represent odd integers, so adding 1 may be lost above; setting bit 0 keeps
  // the size odd. Oversized results are left for the caller's limit check.
  return core::saturate_cast<std::uint64_t>(k) | 1u;
}

// Sum of quantised weights, exact.
std::size_t weight_sum(const std::vector<std::uint8_t>& q) {
  std::size_t s = 0;
  for (std::uint8_t v : q) s += v;
  return s;
}

// Extent per axis whose padded row fits the size type.
bool padded_row_fits(std::size_t width, std::size_t taps, std::size_t channels) {
  // For an odd tap count the padded row is width + taps - 1 pixels, so this tests one pixel more
  // than is needed. An overflow in either the sum or the product makes the answer false.
  const auto px = core::checked_add(width, taps);
  return px && core::checked_mul(*px, channels);
}

}  // namespace

// Settles size and sigma for each axis, filling a missing one from the other, then picks one of
// three routes: the binomial kernels, the seven-tap kernels or the general ones. All argument
// checks come before the test for an empty image, so bad arguments fail there too.
template <std::size_t C>
  requires BlurChannels<C>
std::expected<void, ImageError> gaussian_blur_u8(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                                 std::pair<std::size_t, std::size_t> kernel_size,
                                                 std::pair<float, float> sigma) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const float sx = sigma.first;
  // Only a sigma of 0 or less borrows the x value. NaN fails the comparison and stays, and further
  // down it is replaced by a sigma derived from the kernel size.
  const float sy = sigma.second <= 0.0f ? sx : sigma.second;
  std::size_t kx = kernel_size.first, ky = kernel_size.second;
  // A size of 0 asks for one derived from sigma. Without a positive sigma it stays 0 and is
  // rejected below as even.
  if (kx == 0 && sx > 0.0f) kx = size_from_sigma(sx);
  if (ky == 0 && sy > 0.0f) ky = size_from_sigma(sy);
  const auto bad = std::unexpected(ImageError::invalid_sigma(sx, sy));
  if (kx == 0 || kx % 2 == 0 || ky % 2 == 0) return bad;
  // The limits are applied before any kernel is built, so a huge sigma cannot cause a huge
  // allocation.
  if (kx > kMaxBlurTaps || ky > kMaxBlurTaps || !padded_row_fits(src.width(), kx, C)) return bad;
  float gx = sx > 0.0f ? sx : 0.0f;
  float gy = sy > 0.0f ? sy : 0.0f;
  // Without a usable sigma the size decides: 7 taps give (7 - 1) * 0.125 = 0.75.
  if (gx == 0.0f) gx = (static_cast<float>(kx) - 1.0f) * 0.125f;
  if (gy == 0.0f) gy = (static_cast<float>(ky) - 1.0f) * 0.125f;
  // A 3 x 3 blur without a sigma derives 0.25, which lies below this range, so it takes the
  // weighted route and not the binomial one.
  const bool binomial = kx == 3 && ky == 3 && gx >= 0.6f && gx <= 1.2f && gy >= 0.6f && gy <= 1.2f;
  std::vector<std::uint8_t> wx, wy;
  if (!binomial) {
    wx = quantize_kernel_256(gaussian_kernel_1d(kx, gx));
    wy = quantize_kernel_256(gaussian_kernel_1d(ky, gy));
    // Quantised weights may round up to a total above 256, and such kernels are refused. The
    // binomial route skips this because it has no weight tables.
    if (weight_sum(wx) > 256 || weight_sum(wy) > 256) return bad;
  }
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  if (binomial) {
    detail::binomial_blur(s, d, w, h, C, detail::kVectorBlurKernels);
  } else {
    // The seven-tap route needs both axes at 7; a 7 x 9 blur goes through the general kernels.
    detail::striped_blur(s, d, w, h, C, wx.data(), kx, wy.data(), ky, kx == 7 && ky == 7,
                         detail::kVectorBlurKernels);
  }
  return {};
}

// Averages with equal-weight kernels through the general route. Unlike the Gaussian, it derives no
// size: 0 counts as even and is refused.
template <std::size_t C>
  requires BlurChannels<C>
std::expected<void, ImageError> box_blur_u8(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                            std::pair<std::size_t, std::size_t> kernel_size) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const auto [kx, ky] = kernel_size;
  // Box sizes are reported through the sigma error, converted to float.
  const auto bad = std::unexpected(ImageError::invalid_sigma(static_cast<float>(kx), static_cast<float>(ky)));
  if (kx % 2 == 0 || ky % 2 == 0 || kx > kMaxBlurTaps || ky > kMaxBlurTaps) return bad;
  if (!padded_row_fits(src.width(), kx, C)) return bad;
  const auto wx = quantize_kernel_256(box_blur_kernel_1d(kx));
  const auto wy = quantize_kernel_256(box_blur_kernel_1d(ky));
  if (weight_sum(wx) > 256 || weight_sum(wy) > 256) return bad;
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  // sym7 stays false even for a 7 x 7 box, so zero end taps left by quantisation are trimmed.
  detail::striped_blur(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, wx.data(), kx, wy.data(), ky,
                       false, detail::kVectorBlurKernels);
  return {};
}

// Runs the seven-tap route with the caller's weights. They are used as given; only their lengths
// are examined.
template <std::size_t C>
  requires BlurChannels<C>
std::expected<void, ImageError> gaussian_blur_7x7_sym_u8(const Image<std::uint8_t, C>& src,
                                                         Image<std::uint8_t, C>& dst,
                                                         std::span<const std::uint8_t> kernel_x,
                                                         std::span<const std::uint8_t> kernel_y) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  // striped_blur hands the seven-tap kernels no length, so any other size has to stop here.
  if (kernel_x.size() != 7 || kernel_y.size() != 7) {
    return std::unexpected(ImageError::invalid_kernel_length(kernel_x.size(), kernel_y.size()));
  }
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  detail::striped_blur(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, kernel_x.data(), 7,
                       kernel_y.data(), 7, true, detail::kVectorBlurKernels);
  return {};
}

// Runs the general route with the caller's weights, which may differ in length between the axes.
template <std::size_t C>
  requires BlurChannels<C>
std::expected<void, ImageError> separable_blur_u8(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                                  std::span<const std::uint8_t> kernel_x,
                                                  std::span<const std::uint8_t> kernel_y) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t lx = kernel_x.size(), ly = kernel_y.size();
  // An empty span has length 0, which is even, so it fails here and zero_margin never sees it.
  if (lx % 2 == 0 || ly % 2 == 0 || lx > kMaxBlurTaps || ly > kMaxBlurTaps ||
      !padded_row_fits(src.width(), lx, C)) {
    return std::unexpected(ImageError::invalid_kernel_length(lx, ly));
  }
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  detail::striped_blur(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, kernel_x.data(), lx,
                       kernel_y.data(), ly, false, detail::kVectorBlurKernels);
  return {};
}

// There is no kernel argument to check, so a size mismatch is the only error raised here.
template <std::size_t C>
  requires BlurChannels<C>
std::expected<void, ImageError> gaussian_blur_3x3_binomial_u8(const Image<std::uint8_t, C>& src,
                                                              Image<std::uint8_t, C>& dst) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  detail::binomial_blur(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, detail::kVectorBlurKernels);
  return {};
}

// The template bodies live in this source file, so each supported channel count is instantiated
// explicitly for other sources to link against. A new public blur template needs an entry in this
// list as well.
#define MIVRA_BLUR_U8(C)                                                                                          \
  template std::expected<void, ImageError> gaussian_blur_u8<C>(const Image<std::uint8_t, C>&,                     \
                                                               Image<std::uint8_t, C>&,                           \
                                                               std::pair<std::size_t, std::size_t>,               \
                                                               std::pair<float, float>);                          \
  template std::expected<void, ImageError> box_blur_u8<C>(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&, \
                                                          std::pair<std::size_t, std::size_t>);                   \
  template std::expected<void, ImageError> gaussian_blur_7x7_sym_u8<C>(                                           \
      const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&, std::span<const std::uint8_t>,                      \
      std::span<const std::uint8_t>);                                                                             \
  template std::expected<void, ImageError> separable_blur_u8<C>(const Image<std::uint8_t, C>&,                    \
                                                                Image<std::uint8_t, C>&,                          \
                                                                std::span<const std::uint8_t>,                    \
                                                                std::span<const std::uint8_t>);                   \
  template std::expected<void, ImageError> gaussian_blur_3x3_binomial_u8<C>(const Image<std::uint8_t, C>&,        \
                                                                            Image<std::uint8_t, C>&);
// A further channel count needs a line here and must also satisfy BlurChannels.
MIVRA_BLUR_U8(1)
MIVRA_BLUR_U8(3)
MIVRA_BLUR_U8(4)
#undef MIVRA_BLUR_U8

}  // namespace mivra::imgproc::filter
