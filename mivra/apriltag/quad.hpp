// Quad fitting: turns each gradient cluster into at most one quadrilateral by
// sorting its samples by angle, locating the four corners where a line fit
// breaks down, fitting the sides and intersecting them.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "mivra/apriltag/config.hpp"
#include "mivra/apriltag/rle_cc.hpp"
#include "mivra/apriltag/threshold.hpp"

namespace mivra::apriltag {

struct Quad {
  // Corner i is the intersection of side i and side i + 1 (mod 4), in
  // full-resolution pixel coordinates.
  std::array<std::array<float, 2>, 4> corners{};
  // Tag square [-1, 1]² -> image, stored column by column, h22 = 1.
  std::array<float, 9> homography{};
  bool reversed_border = false;

  // Recomputes the homography from the corners; false (homography unchanged)
  // when the system is singular.
  bool update_homographies();

  friend bool operator==(const Quad&, const Quad&) = default;
};

// Running weighted moments of the angle-sorted samples 0..i. They are kept
// in double precision: in single precision the prefix sums of a cluster at
// image coordinates of some hundred pixels lose the variance of a short window
// to cancellation, and the corner search then misses real corners.
struct LineFitPoint {
  double mx = 0, my = 0, mxx = 0, mxy = 0, myy = 0, w = 0;
};

// (Ex, Ey, nx, ny): weighted centroid and unit normal of a fitted line.
using LineParams = std::array<float, 4>;

// Fits a line to samples i0..i1 (wrapping when i0 > i1) of the prefix array.
// Writes nothing for i0 == i1, an index not below n, or fewer than 2 samples.
void fit_line(const LineFitPoint* lfps, std::size_t n, std::size_t i0, std::size_t i1, LineParams* line, float* err,
              float* mse);

// Fits quads to every cluster of `clusters`; `thr` is the thresholded working
// image. Corners are rescaled to full resolution by the downscale factor.
std::vector<Quad> fit_quads(const GrayImage& thr, const std::vector<ClusterMap>& clusters,
                            const DecodeTagsConfig& config);

// Fits one cluster given as its samples gathered in stripe order (exposed for
// tests). Returns false when the cluster yields no quad.
bool fit_single_quad(std::vector<GradientInfo>& samples, const GrayImage& thr, const DecodeTagsConfig& config,
                     Quad& out);

}  // namespace mivra::apriltag
