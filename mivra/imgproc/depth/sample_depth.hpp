// Depth under masks: for each mask over a 16-bit depth image, the median or
// the mean of the measured depths (non-zero values) under its set pixels. A
// mask of another resolution than the depth image is mapped onto it by
// nearest neighbour: depth pixel (y, x) reads mask row min(h - 1, y h / H),
// column min(w - 1, x w / W).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mivra/image/error.hpp"

namespace mivra::imgproc {

enum class DepthStatistic : std::uint8_t {
  Median,  // the sample of rank n/2 (the upper middle value for even n)
  Mean,    // the 64-bit sum divided by n, truncated
};

// A row-major plane of height x width values.
template <typename T>
struct Plane {
  std::span<const T> data;
  std::size_t height = 0, width = 0;
};

struct DepthSample {
  std::uint32_t value = 0;
  bool valid = false;  // false (with value 0) when no sample exists
};

// Samples every mask: out[i] for masks[i]. Masks run in parallel on the
// shared pool; results never depend on the thread count. Fails, before any
// work, when a plane's data does not hold height x width values, a mask has
// no rows or columns, or `out` has another length than `masks`.
[[nodiscard]] std::expected<void, image::ImageError> sample_depth(Plane<std::uint16_t> depth,
                                                                  std::span<const Plane<std::uint8_t>> masks,
                                                                  DepthStatistic statistic,
                                                                  std::span<DepthSample> out);

// The portable definition for one (valid) mask, without vector paths.
DepthSample sample_depth_scalar(Plane<std::uint16_t> depth, Plane<std::uint8_t> mask, DepthStatistic statistic);

}  // namespace mivra::imgproc
