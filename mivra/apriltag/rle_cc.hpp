// Run-length connected components of the thresholded image (a striped
// union-find over horizontal runs, 4-connectivity) and the gradient clusters:
// boundary samples between a black and a white component, grouped by the
// pair of components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "mivra/apriltag/errors.hpp"
#include "mivra/apriltag/threshold.hpp"

namespace mivra::apriltag {

inline constexpr std::uint32_t kNoRep = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMinComponentPixels = 25;

struct RleRun {
  std::uint32_t parent;
  std::uint16_t x_start;
  std::uint16_t x_end;  // exclusive
  std::uint16_t size;   // saturating pixel count of a root's component
  std::uint8_t color;
};

struct RleCC {
  std::vector<RleRun> runs;
  std::vector<std::uint32_t> row_starts;
  std::vector<std::uint32_t> run_reps;
  std::vector<std::uint32_t> stripe_counts;
  std::size_t stripe_capacity = 0;
  std::size_t rows_per_stripe = 0;
  std::size_t height = 0;
  std::size_t width = 0;
};

// One boundary sample at doubled coordinates; (gx, gy) points to the white side.
struct GradientInfo {
  std::uint32_t x;
  std::uint32_t y;
  float slope;
  std::int16_t gx;
  std::int16_t gy;
};

// Key of a cluster: (smaller representative << 32) | larger representative.
using ClusterKey = std::uint64_t;
inline ClusterKey cluster_key(std::uint32_t a, std::uint32_t b) {
  return a < b ? (ClusterKey{a} << 32) | b : (ClusterKey{b} << 32) | a;
}

using ClusterMap = std::unordered_map<ClusterKey, std::vector<GradientInfo>>;

// Labels the components of `thr` into `cc` and paints `rep_cache` (one entry
// per pixel) with the representative run of components of at least 25
// pixels, kNoRep elsewhere. Fails with ImageTooLarge when the run buffers
// cannot be numbered with 32-bit ids.
[[nodiscard]] std::expected<void, AprilTagError> connected_components(const GrayImage& thr, RleCC& cc,
                                                                      std::vector<std::uint32_t>& rep_cache);

// The boundary samples of `thr`, one map per horizontal stripe, in stripe order.
void find_gradient_clusters(const GrayImage& thr, const std::vector<std::uint32_t>& rep_cache,
                            std::vector<ClusterMap>& out);

}  // namespace mivra::apriltag
