// Separable correlation of single-precision images (1 or 3 channels) with a
// zero border: the horizontal pass, then the vertical pass.
//
// Each output sample is a sum that starts at +0.0 and adds the rounded
// product of each tap in tap order (no fused multiply-add); taps that fall
// outside the image are skipped, which is reading zeros without
// renormalising. Tap i of a kernel of length n meets the neighbour at offset
// i - n / 2 (a 4-tap kernel spans -2..+1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::filter {

// The prepared kernel pair: copies of the taps and the offset of each tap.
struct SeparableFilter {
  std::vector<float> kernel_x;
  std::vector<float> kernel_y;
  std::vector<std::int64_t> offsets_x;
  std::vector<std::int64_t> offsets_y;

  SeparableFilter(std::span<const float> kx, std::span<const float> ky);
};

template <std::size_t C>
concept SeparableChannels = (C == 1 || C == 3);

// Filters src into dst (same size). Fails with InvalidKernelLength(len x,
// len y) when a kernel is empty (checked first) and with InvalidImageSize on a
// size mismatch; dst is untouched on failure. Runs on the calling thread.
template <std::size_t C>
  requires SeparableChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> separable_filter(const image::Image<float, C>& src,
                                                                      image::Image<float, C>& dst,
                                                                      std::span<const float> kernel_x,
                                                                      std::span<const float> kernel_y);

}  // namespace mivra::imgproc::filter
