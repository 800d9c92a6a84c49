// Intensity-centroid orientation and the steered 256-test descriptor.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/features/orb/describe.hpp"
#include "mivra/features/orb/orb.hpp"
#include "mivra/features/orb/orientation.hpp"
#include "mivra/imgproc/filter/gaussian_blur.hpp"
#include "mivra/imgproc/filter/kernels.hpp"

namespace mivra::features::orb {

namespace {

// Lower bound on the chunk size passed to the pool by both the orientation and the descriptor
// loops.
constexpr std::size_t kMinKeypointsPerTask = 16;

// Each row is x1, y1, x2, y2; the position of a row is the number of its descriptor bit, so
// reordering rows changes every descriptor.
constexpr std::array<std::array<std::int8_t, 4>, 256> kPattern = {{
#include "mivra/features/orb/pattern_table.inc"
}};

}  // namespace

namespace internal {

// Splits the rows into four float arrays so that the vector path can load consecutive tests with
// aligned loads. The function-local static is built once, even when several pool threads arrive
// first together.
const PatternPlanes& pattern_planes() {
  static const PatternPlanes planes = [] {
    PatternPlanes p{};
    for (std::size_t k = 0; k < 256; ++k) {
      p.x1[k] = kPattern[k][0], p.y1[k] = kPattern[k][1], p.x2[k] = kPattern[k][2], p.y2[k] = kPattern[k][3];
    }
    return p;
  }();
  return planes;
}

// At angle 0 the point (8, -3) stays put and reads centre[-3 * stride + 8]. The vector path forms
// the same four products, one difference and one sum, so a change to this arithmetic has to be
// made there too or the bits diverge.
Descriptor describe_scalar(const std::uint8_t* centre, std::ptrdiff_t stride, float angle) {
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
    // Equal samples leave the bit clear. Test 10 lands in byte 1, bit 2.
    if (centre[o1] < centre[o2]) d[k >> 3] = static_cast<std::uint8_t>(d[k >> 3] | (1u << (k & 7)));
  }
  return d;
}

// Row dy + 15 covers 32 columns, with column i standing for dx = i - 16. Column 0 is thus dx =
// -16, outside the disc of radius 15, but it is the reason a 32-byte row reaches 16 pixels to the
// left of the centre.
const DiscMasks& disc_masks() {
  static const DiscMasks masks = [] {
    DiscMasks m{};
    for (int dy = -15; dy <= 15; ++dy) {
      const int u = kUmax[dy < 0 ? -dy : dy];
      for (int i = 0; i < 32; ++i) m.rows[dy + 15][i] = (i - 16 >= -u && i - 16 <= u) ? 255 : 0;
    }
    for (int i = 0; i < 32; ++i) m.column_weights[i] = static_cast<std::int16_t>(i - 16);
    return m;
  }();
  return masks;
}

// Sums dx * value into m10 and dy * value into m01. Rows at +dy and -dy have the same width, so
// they are walked together: their sum feeds m10, their difference feeds m01 and is multiplied by
// dy once per row pair.
float orientation_scalar(const std::uint8_t* centre, std::size_t stride) {
  const auto s = static_cast<std::ptrdiff_t>(stride);
  std::int32_t m10 = 0, m01 = 0;
  for (int dx = -15; dx <= 15; ++dx) m10 += dx * centre[dx];
  for (int dy = 1; dy <= 15; ++dy) {
    const std::uint8_t* below = centre + dy * s;
    const std::uint8_t* above = centre - dy * s;
    std::int32_t v = 0;
    for (int dx = -kUmax[dy]; dx <= kUmax[dy]; ++dx) {
      const std::int32_t a = below[dx], b = above[dx];
      m10 += dx * (a + b);
      v += a - b;
    }
    m01 += dy * v;
  }
  // Even a full 31 x 31 square of 255s at weight 15 would sum to 3,675,825, below 2^24, so both
  // conversions to float are exact. Image rows grow downwards, so a positive angle turns from +x
  // towards the bottom; two zero moments give angle 0.
  return std::atan2(static_cast<float>(m01), static_cast<float>(m10));
}

}  // namespace internal

OrientationPath orientation_path_from_environment() {
  const char* v = std::getenv("MIVRA_ORB_ORI_NEON");
  return v != nullptr && std::strcmp(v, "0") == 0 ? OrientationPath::kScalar : OrientationPath::kVector;
}

std::span<const std::array<std::int8_t, 4>, 256> test_pattern() { return kPattern; }

std::vector<float> corner_orientations_u8(const image::Image<std::uint8_t, 1>& image,
                                          std::span<const std::array<std::size_t, 2>> positions,
                                          OrientationPath path) {
  // Sized up front so that each chunk writes only its own slice and needs no lock.
  std::vector<float> angles(positions.size());
  const std::size_t stride = image.width();
  const std::uint8_t* base = image.as_ptr();
  core::parallel_for_items(
      positions.size(),
      [&](std::size_t b, std::size_t e) {
        if (path == OrientationPath::kVector) {
          // The position and angle pointers move to the start of the chunk, while base stays at
          // the image origin because positions are absolute.
          internal::orientations_range(base, stride, positions.data() + b, e - b, angles.data() + b);
          return;
        }
        for (std::size_t i = b; i < e; ++i) {
          angles[i] = internal::orientation_scalar(base + positions[i][0] * stride + positions[i][1], stride);
        }
      },
      kMinKeypointsPerTask);
  return angles;
}

// The environment is read once, before the work is split, so one call never mixes the two paths.
std::vector<float> corner_orientations_u8(const image::Image<std::uint8_t, 1>& image,
                                          std::span<const std::array<std::size_t, 2>> positions) {
  return corner_orientations_u8(image, positions, orientation_path_from_environment());
}

std::expected<image::Image<std::uint8_t, 1>, image::ImageError> blur_level(const image::Image<std::uint8_t, 1>& image) {
  // Built on the first call and shared by later ones. The taps sum to 256, which keeps flat areas
  // at their value.
  static const auto kernel = imgproc::filter::quantize_kernel_256(imgproc::filter::gaussian_kernel_1d(7, 2.0f));
  auto blurred = image::Image<std::uint8_t, 1>::from_size_val(image.size(), 0);
  if (!blurred) return std::unexpected(blurred.error());
  if (auto r = imgproc::filter::gaussian_blur_7x7_sym_u8(image, *blurred, kernel); !r) {
    return std::unexpected(r.error());
  }
  return blurred;
}

// angles[i] belongs to positions[i], so both spans need the same length. The samples are read from
// the image as given; blurring is the caller's step.
std::vector<Descriptor> orb_loop_u8(const image::Image<std::uint8_t, 1>& blurred,
                                    std::span<const std::array<std::int32_t, 2>> positions,
                                    std::span<const float> angles) {
  std::vector<Descriptor> out(positions.size());
  const auto stride = static_cast<std::ptrdiff_t>(blurred.width());
  const std::uint8_t* base = blurred.as_ptr();
  core::parallel_for_items(
      positions.size(),
      [&](std::size_t b, std::size_t e) {
        internal::describe_range(base, stride, positions.data() + b, angles.data() + b, e - b, out.data() + b);
      },
      kMinKeypointsPerTask);
  return out;
}

}  // namespace mivra::features::orb
