// Nearest-neighbour queries over a fixed set of 3-D points (a k-d tree with
// leaves of at most 32 points, built once), total over non-finite input: a
// query or a point with NaN or infinite coordinates gets the squared distance
// IEEE arithmetic gives it, and never makes the search leave the point set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "mivra/3d/icp/pointcloud.hpp"

namespace mivra::g3d {

// Squared Euclidean distance, ((dx^2 + dy^2) + dz^2).
inline double squared_distance(const Point3d& a, const Point3d& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return (dx * dx + dy * dy) + dz * dz;
}

struct Nearest {
  std::uint32_t index;
  double sq_distance;
};

class PointKdTree {
 public:
  // Tree items are 32-bit indices.
  static constexpr std::size_t kMaxPoints = std::numeric_limits<std::uint32_t>::max();

  // `points` must hold 1..kMaxPoints points and outlive the tree.
  explicit PointKdTree(std::span<const Point3d> points);
  ~PointKdTree();
  PointKdTree(const PointKdTree&) = delete;
  PointKdTree& operator=(const PointKdTree&) = delete;

  // The nearest point to `q` and its squared distance. Exact for finite
  // input; equally near points resolve to one fixed item, the `hint` when it
  // is one of them. A NaN distance (from NaN coordinates) is returned only
  // when no point is nearer. A hint (say the last match of a moving point)
  // near the answer bounds the search from the start.
  Nearest nearest(const Point3d& q, std::optional<std::uint32_t> hint = std::nullopt) const;

  const Point3d& point(std::uint32_t index) const { return points_[index]; }

 private:
  std::span<const Point3d> points_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mivra::g3d
