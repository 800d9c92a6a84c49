// A point cloud: 3-D points in double precision, with optional per-point
// colours and normals (registration reads only the points).
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace mivra::g3d {

using Point3d = std::array<double, 3>;

struct PointCloud {
  std::vector<Point3d> points;
  std::optional<std::vector<Point3d>> colors;
  std::optional<std::vector<Point3d>> normals;
};

}  // namespace mivra::g3d
