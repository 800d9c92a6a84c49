// Gaussian and box blur of interleaved 8-bit images (1, 3 or 4 channels),
// computed in integers with weights in units of 1/256.
//
// Each axis is filtered with quantised weights (quantize_kernel_256); a
// filtered byte is bits 8..15 of (sum of weight * byte + 128) taken mod 2^16,
// the horizontal pass first, its rows rounded to bytes before the vertical
// pass. Rows and columns outside the image replicate the edge. Work is split
// into horizontal stripes over the shared pool; the bytes do not depend on the
// number of threads.
//
// Routes of gaussian_blur_u8: a 3 x 3 kernel with both sigmas in 0.6..1.2 takes
// the binomial route, a 7 x 7 kernel the symmetric seven-tap route, anything
// else the general separable route. The routes are callable on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::filter {

template <std::size_t C>
concept BlurChannels = (C == 1 || C == 3 || C == 4);

// Largest kernel extent per axis the blurs accept.
inline constexpr std::size_t kMaxBlurTaps = 65535;

// Gaussian blur with kernel_size (kx, ky) and sigma (sx, sy), horizontal first.
// sy <= 0 takes sx; a zero size is derived from its sigma as
// (2 * round(4 * sigma) + 1) | 1; a zero sigma from its size as
// (size - 1) / 8. Fails with InvalidImageSize when dst and src differ in size,
// and with InvalidSigma(sx, sy) when a size is zero or even after that, when a
// size exceeds kMaxBlurTaps or when the quantised weights of an axis sum to
// more than 256 (their sums could wrap). An empty image succeeds untouched.
template <std::size_t C>
  requires BlurChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> gaussian_blur_u8(const image::Image<std::uint8_t, C>& src,
                                                                      image::Image<std::uint8_t, C>& dst,
                                                                      std::pair<std::size_t, std::size_t> kernel_size,
                                                                      std::pair<float, float> sigma);

// Box blur with the quantised box kernels of kernel_size (kx, ky) (the centre
// weight takes the rounding difference: 3 taps are 85, 86, 85). Fails with
// InvalidImageSize on a size mismatch and InvalidSigma(kx, ky) unless both
// sizes are odd, at most kMaxBlurTaps, with weights summing to at most 256.
template <std::size_t C>
  requires BlurChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> box_blur_u8(const image::Image<std::uint8_t, C>& src,
                                                                 image::Image<std::uint8_t, C>& dst,
                                                                 std::pair<std::size_t, std::size_t> kernel_size);

// The seven-tap route: kernel_x and kernel_y are quantised symmetric 7-tap
// kernels (taps 0..3 are read, tap 3 the centre). Byte-identical to
// separable_blur_u8 with the same kernels. Fails with InvalidImageSize on a
// size mismatch and InvalidKernelLength(len x, len y) unless both kernels have
// 7 taps. An empty image succeeds.
template <std::size_t C>
  requires BlurChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> gaussian_blur_7x7_sym_u8(const image::Image<std::uint8_t, C>& src,
                                                                              image::Image<std::uint8_t, C>& dst,
                                                                              std::span<const std::uint8_t> kernel_x,
                                                                              std::span<const std::uint8_t> kernel_y);

// The seven-tap route with one kernel on both axes.
template <std::size_t C>
  requires BlurChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> gaussian_blur_7x7_sym_u8(const image::Image<std::uint8_t, C>& src,
                                                                              image::Image<std::uint8_t, C>& dst,
                                                                              std::span<const std::uint8_t> kernel) {
  return gaussian_blur_7x7_sym_u8(src, dst, kernel, kernel);
}

// The general route with quantised kernels of odd lengths. Fails with
// InvalidImageSize on a size mismatch and InvalidKernelLength(len x, len y)
// when a kernel is empty, even or longer than kMaxBlurTaps.
template <std::size_t C>
  requires BlurChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> separable_blur_u8(const image::Image<std::uint8_t, C>& src,
                                                                       image::Image<std::uint8_t, C>& dst,
                                                                       std::span<const std::uint8_t> kernel_x,
                                                                       std::span<const std::uint8_t> kernel_y);

// The 3 x 3 binomial route: per axis rhadd(rhadd(l, c), rhadd(c, r)) with
// rhadd(a, b) = (a + b + 1) >> 1, horizontal first. Fails with
// InvalidImageSize on a size mismatch.
template <std::size_t C>
  requires BlurChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> gaussian_blur_3x3_binomial_u8(
    const image::Image<std::uint8_t, C>& src, image::Image<std::uint8_t, C>& dst);

}  // namespace mivra::imgproc::filter
