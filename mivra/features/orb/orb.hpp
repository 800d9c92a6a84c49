// ORB: oriented FAST keypoints with steered binary descriptors over a scale
// pyramid.
//
// The keypoint budget is split over the levels geometrically; level k is the
// Q14 bilinear resize of level k - 1 to round(W0 / downscale^k) x
// round(H0 / downscale^k) (halves to even). Each level runs as its own task on
// the pool while the next level is being resampled: FAST corners (border 19,
// a second pass at the lower threshold when fewer than 10 are found), the best
// max(512, 20 n) of them, a quadtree that spreads them over the level and keeps
// the best corner of each cell, the intensity-centroid angle over a disc of
// radius 15, and 256 pattern tests rotated by that angle on a Gaussian-blurred
// copy of the level. The levels' results are concatenated in level order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivra/features/fast/fast.hpp"
#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::features::orb {

using Descriptor = std::array<std::uint8_t, 32>;

// Four parallel sequences of equal length.
struct OrbFeatures {
  std::vector<std::array<float, 2>> keypoints_xy;  // (x, y) in level-0 pixels
  std::vector<float> orientations;                 // radians
  std::vector<Descriptor> descriptors;
  std::vector<std::uint8_t> octaves;  // pyramid level
  std::size_t size() const { return orientations.size(); }
};

// Settings that no extraction can use (OrbDetector::validate).
class OrbConfigError {
 public:
  enum class Kind : std::uint8_t {
    NoScales,  // n_scales of 0 leaves no level for the budget's remainder
  };

  static OrbConfigError no_scales() { return OrbConfigError(Kind::NoScales); }

  Kind kind() const { return kind_; }
  // "n_scales must be at least 1".
  std::string message() const;
  friend bool operator==(const OrbConfigError&, const OrbConfigError&) = default;

 private:
  explicit OrbConfigError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The settings of one extraction. Nothing is validated here; see validate().
struct OrbDetector {
  std::size_t n_keypoints = 500;
  std::size_t fast_arc_length = 9;
  std::size_t n_scales = 8;
  float fast_threshold = 20.0f / 255.0f;
  float fast_min_threshold = 7.0f / 255.0f;
  float downscale = 1.2f;

  // Keypoints and descriptors of a one-channel 8-bit image. Every downscale
  // is taken as given: below 1 the levels grow, and a downscale that is not a
  // number, negative, -0 or infinite builds level 0 only (its budget follows
  // the split's arithmetic). Fails with ShapeOverflow [h, w, 1] when a level
  // would hold more than 2^63 - 1 bytes (checked before anything is
  // allocated), with the resize error of a level whose source is smaller than
  // 2 x 2, or with the error of a level. n_scales must be at least 1
  // (InternalFailure otherwise; validate() first).
  [[nodiscard]] std::expected<OrbFeatures, image::ImageError> detect_and_extract_u8(
      const image::Image<std::uint8_t, 1>& image) const;

  // Why these settings cannot be used, if they cannot.
  [[nodiscard]] std::expected<void, OrbConfigError> validate() const;

  // The work on one level: corners, selection, orientation, descriptors, with
  // positions scaled to level-0 pixels. Reads budget[level] only.
  [[nodiscard]] std::expected<OrbFeatures, image::ImageError> process_octave_u8(
      std::size_t level, const image::Image<std::uint8_t, 1>& image, std::span<const std::size_t> budget,
      bool trace) const;
};

// Keypoints per level: a geometric split of n_keypoints in single precision,
// the remainder to the last level. Only the first min(n_scales, levels)
// entries are returned.
std::vector<std::size_t> level_budgets(std::size_t n_keypoints, std::size_t n_scales, float downscale,
                                       std::size_t levels = SIZE_MAX);

// Sizes (width, height) of the levels after level 0 that are built, in order:
// round(s * W0) x round(s * H0) with s = 1 / downscale^k in double precision
// (saturated; not a number gives 0), stopping at a zero size or a size equal
// to the previous level's. A size that oversized_level() refuses is the last
// entry.
std::vector<std::array<std::size_t, 2>> level_sizes(std::size_t width, std::size_t height, std::size_t n_scales,
                                                    float downscale);

// The first (width, height) whose one-channel 8-bit image would exceed 2^63 - 1
// bytes (the largest array size), or nothing.
std::optional<std::array<std::size_t, 2>> oversized_level(std::span<const std::array<std::size_t, 2>> sizes);

// base^exponent by binary exponentiation (square and multiply), in the
// precision of T.
template <typename T>
T powi_binary(T base, std::size_t exponent) {
  T r = 1;
  while (true) {
    if (exponent & 1) r *= base;
    exponent >>= 1;
    if (exponent == 0) break;
    base *= base;
  }
  return r;
}

// ---- Quadtree distribution ----------------------------------------------------

struct Candidate {
  std::size_t row = 0;
  std::size_t col = 0;
  float score = 0.0f;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct ExtractorNode {
  std::vector<std::size_t> keys;  // candidate indices in candidate order
  Point ul, ur, bl, br;
  bool final = false;

  // The four quadrants (upper-left, upper-right, lower-left, lower-right), each
  // with its share of the keys in this node's order.
  std::array<ExtractorNode, 4> divide(std::span<const Candidate> candidates) const;
};

// Indices of the candidates the quadtree keeps on a W x H level with budget
// n >= 1: one per final cell, the best-scoring (the earliest on ties), in cell
// order.
std::vector<std::size_t> distribute_octree(std::span<const Candidate> candidates, std::size_t width,
                                           std::size_t height, std::size_t n);

// ---- Orientation and descriptor -------------------------------------------------

// How the disc sums are computed; both give the same integers.
enum class OrientationPath { kVector, kScalar };

// The vector path unless MIVRA_ORB_ORI_NEON is exactly "0". Read anew on
// every call.
OrientationPath orientation_path_from_environment();

// Intensity-centroid angle atan2(m01, m10) over the disc of radius 15 around
// each (row, col); every position at least 16 columns from the left edge and
// 15 from the other edges. The path comes from the environment.
std::vector<float> corner_orientations_u8(const image::Image<std::uint8_t, 1>& image,
                                          std::span<const std::array<std::size_t, 2>> positions);
std::vector<float> corner_orientations_u8(const image::Image<std::uint8_t, 1>& image,
                                          std::span<const std::array<std::size_t, 2>> positions,
                                          OrientationPath path);

// The level blurred by the 7 x 7 Gaussian of sigma 2 (8-bit taps 18, 34, 49,
// 54, 49, 34, 18), or the image constructor's error.
[[nodiscard]] std::expected<image::Image<std::uint8_t, 1>, image::ImageError> blur_level(
    const image::Image<std::uint8_t, 1>& image);

// Steered descriptors on the blurred level at (row, col) with the given
// angles; every position at least 20 pixels from every edge.
std::vector<Descriptor> orb_loop_u8(const image::Image<std::uint8_t, 1>& blurred,
                                    std::span<const std::array<std::int32_t, 2>> positions,
                                    std::span<const float> angles);

// The test pattern: 256 pairs (x1, y1, x2, y2).
std::span<const std::array<std::int8_t, 4>, 256> test_pattern();

namespace internal {
// Appends the corners of `extra` (in order) that lie more than 3 pixels
// (Chebyshev) from every corner already in `list`, appended ones included.
// Every corner lies inside width x height.
void merge_retry(fast::CornerList& list, const fast::CornerList& extra, std::size_t width, std::size_t height);
}  // namespace internal

}  // namespace mivra::features::orb
