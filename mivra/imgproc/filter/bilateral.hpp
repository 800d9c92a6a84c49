// Bilateral filter of single-channel 8-bit images: every output pixel is the
// mean of the pixels in a disc around it, weighted by a spatial Gaussian of
// the distance times a range Gaussian of the grey-level difference to the
// centre. Weights come from two tables built once per call; borders reflect
// without repeating the edge (reflect-101); sums are single precision, the
// mean rounded half to even. The bytes do not depend on the number of
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::filter {

inline constexpr std::int64_t kMaxBilateralRadius = 1024;

// The radius before clamping: rint(1.5 * sigma_space) (half to even,
// saturated) when d < 1, else d / 2.
[[nodiscard]] std::int64_t bilateral_radius(std::int32_t d, double sigma_space);

struct BilateralTables {
  std::vector<std::pair<std::int32_t, std::int32_t>> offsets;  // (dy, dx), rows outer
  std::vector<float> space;                                    // one weight per offset
  std::vector<float> colour;                                   // by |difference|, 256 entries
  std::vector<std::uint32_t> order;                            // the visiting order
  std::int32_t radius = 1;
};

// Tables for radius min(max(bilateral_radius(d, sigma_space), 1), 1024).
[[nodiscard]] BilateralTables build_tables(std::int32_t d, double sigma_color, double sigma_space);

// Filters src into dst (same size). Unless both sigmas exceed 1e-6 (NaN does
// not) the source is copied unchanged. Fails with InvalidImageSize on a size
// mismatch and with InvalidKernelLength(radius, 1024) when the radius exceeds
// 1024. An empty image succeeds.
[[nodiscard]] std::expected<void, image::ImageError> bilateral_filter(const image::Image<std::uint8_t, 1>& src,
                                                                      image::Image<std::uint8_t, 1>& dst,
                                                                      std::int32_t d, double sigma_color,
                                                                      double sigma_space);

}  // namespace mivra::imgproc::filter
