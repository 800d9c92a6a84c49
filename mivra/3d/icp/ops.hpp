// The steps of point-to-point ICP: centroids, the closed-form rigid fit of
// matched pairs (Arun, Huang and Blostein 1987: SVD of the cross-covariance,
// with the reflection fix), and the nearest-neighbour matching with its
// median/MAD outlier gate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mivra/3d/icp/kdtree.hpp"
#include "mivra/3d/icp/pointcloud.hpp"

namespace mivra::g3d {

// A rotation stored row by row (it maps p to R p) and a translation.
using Rot3d = std::array<double, 9>;
struct RigidMotion {
  Rot3d rotation;
  Point3d translation;
};

// R p + t, each row summed left to right.
inline Point3d apply_motion(const Rot3d& r, const Point3d& t, const Point3d& p) {
  return {((r[0] * p[0] + r[1] * p[1]) + r[2] * p[2]) + t[0], ((r[3] * p[0] + r[4] * p[1]) + r[5] * p[2]) + t[1],
          ((r[6] * p[0] + r[7] * p[1]) + r[8] * p[2]) + t[2]};
}

// The centroids of `src` and `dst`: sums over the shorter length, each
// scaled by the reciprocal of its own list's length (NaN for an empty list).
std::pair<Point3d, Point3d> compute_centroids(std::span<const Point3d> src, std::span<const Point3d> dst);

// The rigid motion that best maps src[i] onto dst[i] in the least-squares
// sense; nothing when the singular value decomposition of the
// cross-covariance fails (non-finite input). The lists must have one length.
std::optional<RigidMotion> fit_transformation(std::span<const Point3d> src,
                                                              std::span<const Point3d> dst);

// Kept matches of one iteration, in source order.
struct Correspondences {
  std::vector<Point3d> source;
  std::vector<Point3d> target;
  std::vector<double> sq_distances;
};

// The element of rank n/2 of `values` in IEEE total order with every NaN
// after +inf (reorders `values`; 0 for an empty list is never asked for).
double upper_median(std::span<double> values);

// Matches every point of `current` with its nearest target point and keeps
// the pairs whose squared distance d satisfies d <= m + (MAD * 1.4826) * 3,
// m and MAD the upper medians of d and of |d - m| (a NaN d is never kept).
Correspondences find_correspondences(const PointKdTree& tree, std::span<const Point3d> current);

// What the queries of one registration carry from one iteration to the next:
// the order in which the points are queried (see spatial_order) and each
// point's last match, which bounds its next search (equally near target
// points then resolve to the last match), plus buffers every iteration reuses.
struct MatchState {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> last;  // empty before the first iteration
  std::vector<Nearest> nearest;
  std::vector<double> work;
  Correspondences kept;
};
// The same matching with the state's order, hints and buffers; the result
// is state.kept, valid until the next call.
Correspondences& find_correspondences(const PointKdTree& tree, std::span<const Point3d> current, MatchState& state);

// The points' indices in Morton order of their cells in the bounding box of
// the finite coordinates (1024 cells per axis): neighbours come together, so
// consecutive tree queries walk the same nodes.
std::vector<std::uint32_t> spatial_order(std::span<const Point3d> points);

}  // namespace mivra::g3d
