// Plane-to-plane homographies between matched 2-D points: Hartley
// normalisation, the normalised DLT over all correspondences, and the SVD
// decomposition of a calibrated homography into candidate poses.
#pragma once

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "mivra/3d/pose/errors.hpp"
#include "mivra/3d/pose/mat3_util.hpp"
#include "mivra/3d/pose/pose3d.hpp"

namespace mivra::g3d {

// Points moved to their centroid and scaled so their mean distance from it is
// √2, with the transform T = [[s, 0, -s·cx], [0, s, -s·cy], [0, 0, 1]] that
// does it; when the mean distance is not above `min_mean_distance` the points
// are only translated (s = 1). Callers pass at least one point.
std::pair<std::vector<Vec2F64>, Mat3F64> normalize_points(std::span<const Vec2F64> points, double min_mean_distance);

// normalize_points with the floor 1e-12.
std::pair<std::vector<Vec2F64>, Mat3F64> hartley_normalize(std::span<const Vec2F64> points);

// The homography mapping src[i] onto dst[i] in the least-squares sense of the
// algebraic error, scaled to h22 = 1. Fails with fewer than four or unequal
// correspondences, and with the determinant error when |det H| < 1e-8 or the
// result is not finite.
[[nodiscard]] std::expected<Mat3F64, HomographyError> homography_dlt(std::span<const Vec2F64> src,
                                                                     std::span<const Vec2F64> dst);

// Up to eight (rotation, unit translation) candidates of a homography h
// between calibrated views (d' > 0 family first, then d' < 0, each in the
// sign-pair order ++, +-, -+, --); empty when two singular values are nearly
// equal (a pure rotation).
std::vector<Pose3d> decompose_homography(const Mat3F64& h, const Mat3F64& k1, const Mat3F64& k2);

}  // namespace mivra::g3d
