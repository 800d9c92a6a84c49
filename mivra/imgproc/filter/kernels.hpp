// One-dimensional filter kernels and their 8-bit fixed-point form.
//
// The float builders fix every rounding step, so that the taps are the same
// bit for bit wherever they are used (the blurs here, the ORB smoothing and
// the AprilTag detector). A kernel of length n is centred on tap n / 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "mivra/image/error.hpp"

namespace mivra::imgproc::filter {

// n Gaussian taps exp(-(d*d) / (2 sigma^2)) with d = i - (n - 1) / 2, each
// divided by their sum (accumulated in index order from -0.0), all in
// single precision. n = 0 gives no taps; sigma = 0 gives NaN taps.
[[nodiscard]] std::vector<float> gaussian_kernel_1d(std::size_t n, float sigma);

// n taps of 1 / n. n = 0 gives no taps.
[[nodiscard]] std::vector<float> box_blur_kernel_1d(std::size_t n);

// The Sobel pair (derivative, smoothing) for size 3 ([-1, 0, 1], [1, 2, 1])
// or 5 ([-1, -2, 0, 2, 1], [1, 4, 6, 4, 1]); any other size fails with
// InvalidKernelLength(size, size).
[[nodiscard]] std::expected<std::pair<std::vector<float>, std::vector<float>>, image::ImageError> sobel_kernel_1d(
    std::size_t size);

// Weights in units of 1/256: each tap becomes trunc(w * 256 + 0.5) limited
// to 0..255 (NaN and negatives give 0); when the weights do not sum to 256
// (mod 2^16) the tap n / 2 absorbs the difference, clamped to 0..255, so the
// sum misses 256 only when the centre cannot take it all. Needs one tap.
[[nodiscard]] std::vector<std::uint8_t> quantize_kernel_256(std::span<const float> taps);

}  // namespace mivra::imgproc::filter
