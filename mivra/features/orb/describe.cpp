// Intensity-centroid orientation and the steered 256-test descriptor.
#include <algorithm>
#include <cmath>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/features/orb/orb.hpp"
#include "mivra/imgproc/filter/gaussian_blur.hpp"
#include "mivra/imgproc/filter/kernels.hpp"

namespace mivra::features::orb {

namespace {

// Half-widths of the radius-15 disc by row offset |dy|.
constexpr int kUmax[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
constexpr std::size_t kMinKeypointsPerTask = 16;

constexpr std::array<std::array<std::int8_t, 4>, 256> kPattern = {{
#include "mivra/features/orb/pattern_table.inc"
}};

float orientation_at(const std::uint8_t* centre, std::ptrdiff_t stride) {
  std::int32_t m10 = 0, m01 = 0;
  for (int dx = -15; dx <= 15; ++dx) m10 += dx * centre[dx];
  for (int dy = 1; dy <= 15; ++dy) {
    const std::uint8_t* below = centre + dy * stride;
    const std::uint8_t* above = centre - dy * stride;
    std::int32_t v = 0;
    for (int dx = -kUmax[dy]; dx <= kUmax[dy]; ++dx) {
      const std::int32_t a = below[dx], b = above[dx];
      m10 += dx * (a + b);
      v += a - b;
    }
    m01 += dy * v;
  }
  return std::atan2(static_cast<float>(m01), static_cast<float>(m10));
}

Descriptor describe_at(const std::uint8_t* centre, std::ptrdiff_t stride, float angle) {
  const float s = std::sin(angle), c = std::cos(angle);
  const auto rotate = [&](std::int8_t x, std::int8_t y, std::ptrdiff_t& offset) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float xa = fx * c, xb = fy * s, ya = fx * s, yb = fy * c;
    const int xr = std::clamp(core::saturate_cast<int>(std::nearbyint(xa - xb)), -128, 127);
    const int yr = std::clamp(core::saturate_cast<int>(std::nearbyint(ya + yb)), -128, 127);
    offset = yr * stride + xr;
  };
  Descriptor d{};
  for (std::size_t k = 0; k < 256; ++k) {
    std::ptrdiff_t o1, o2;
    rotate(kPattern[k][0], kPattern[k][1], o1);
    rotate(kPattern[k][2], kPattern[k][3], o2);
    if (centre[o1] < centre[o2]) d[k >> 3] = static_cast<std::uint8_t>(d[k >> 3] | (1u << (k & 7)));
  }
  return d;
}

}  // namespace

std::span<const std::array<std::int8_t, 4>, 256> test_pattern() { return kPattern; }

std::vector<float> corner_orientations_u8_scalar(const image::Image<std::uint8_t, 1>& image,
                                                 std::span<const std::array<std::size_t, 2>> positions) {
  std::vector<float> angles(positions.size());
  const auto stride = static_cast<std::ptrdiff_t>(image.width());
  const std::uint8_t* base = image.as_ptr();
  core::parallel_for_items(
      positions.size(),
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          angles[i] = orientation_at(base + positions[i][0] * image.width() + positions[i][1], stride);
        }
      },
      kMinKeypointsPerTask);
  return angles;
}

std::vector<float> corner_orientations_u8(const image::Image<std::uint8_t, 1>& image,
                                          std::span<const std::array<std::size_t, 2>> positions) {
  return corner_orientations_u8_scalar(image, positions);
}

std::expected<image::Image<std::uint8_t, 1>, image::ImageError> blur_level(const image::Image<std::uint8_t, 1>& image) {
  static const auto kernel = imgproc::filter::quantize_kernel_256(imgproc::filter::gaussian_kernel_1d(7, 2.0f));
  auto blurred = image::Image<std::uint8_t, 1>::from_size_val(image.size(), 0);
  if (!blurred) return std::unexpected(blurred.error());
  if (auto r = imgproc::filter::gaussian_blur_7x7_sym_u8(image, *blurred, kernel); !r) {
    return std::unexpected(r.error());
  }
  return blurred;
}

std::vector<Descriptor> orb_loop_u8(const image::Image<std::uint8_t, 1>& blurred,
                                    std::span<const std::array<std::int32_t, 2>> positions,
                                    std::span<const float> angles) {
  std::vector<Descriptor> out(positions.size());
  const auto stride = static_cast<std::ptrdiff_t>(blurred.width());
  const std::uint8_t* base = blurred.as_ptr();
  core::parallel_for_items(
      positions.size(),
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          out[i] = describe_at(base + positions[i][0] * stride + positions[i][1], stride, angles[i]);
        }
      },
      kMinKeypointsPerTask);
  return out;
}

}  // namespace mivra::features::orb
