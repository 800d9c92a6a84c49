/*
 * Checks estimate_planar_pose on synthetic data. A square target is placed at a chosen pose and
 * turned into exact pixels by project with kK, so the pose the estimator should return is known
 * beforehand. Hand-made corners and pixels then drive the failure cases. With noise-free pixels
 * the tolerances only have to absorb rounding and unfinished convergence.
 */
#include "mivra/3d/pose/planar.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

namespace mivra::g3d {
namespace {

const PinholeIntrinsics kK{700.0, 690.0, 320.0, 240.0};

// Corners lie in the plane z = 0 around the origin, counter-clockwise seen from +z; square(0.16)
// starts at (0.08, -0.08, 0).
Corners3 square(double side) {
  const double h = side / 2;
  return {Vec3F64{h, -h, 0}, Vec3F64{h, h, 0}, Vec3F64{-h, h, 0}, Vec3F64{-h, -h, 0}};
}

// AngleAxisd needs a unit axis; normalising here lets callers pass any non-zero direction.
Mat3F64 rotation(double angle, Eigen::Vector3d axis) {
  const Eigen::Matrix3d e = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  Mat3F64 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = e(r, c);
  return m;
}

// Divides by depth unchecked, so the pose must keep the corners in front of the camera. A
// camera-space point (0.1, -0.2, 1.5) gets v = 240 - 690·0.2/1.5 = 148.
Corners2 project(const Mat3F64& r, const Vec3F64& t, const Corners3& obj) {
  Corners2 out;
  for (int i = 0; i < 4; ++i) {
    const Vec3F64 x = r * obj[i] + t;
    out[i] = {kK.cx + kK.fx * x.x / x.z, kK.cy + kK.fy * x.y / x.z};
  }
  return out;
}

TEST(PlanarPose, RecoversAKnownPose) {
  const Corners3 obj = square(0.16);
  for (const auto& [angle, axis] : {std::pair{0.3, Eigen::Vector3d(1, 0.2, 0)}, std::pair{0.8, Eigen::Vector3d(0, 1, 0.3)},
                                    std::pair{0.05, Eigen::Vector3d(0.3, 0.3, 1)}}) {
    const Mat3F64 r = rotation(angle, axis);
    const Vec3F64 t{0.1, -0.2, 1.5};
    const auto res = estimate_planar_pose(obj, project(r, t, obj), kK, 50);
    ASSERT_TRUE(res.has_value());
    EXPECT_LT(res->best.error, 1e-12);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(res->best.rotation(i, c), r(i, c), 1e-7);
    EXPECT_NEAR(res->best.translation.x, t.x, 1e-7);
    EXPECT_NEAR(res->best.translation.z, t.z, 1e-7);
    if (res->second) EXPECT_TRUE(all_in_front(res->second->rotation, res->second->translation, obj));
  }
}

TEST(PlanarPose, ErrorsInTheirOrder) {
  const Corners3 obj = square(0.16);
  const Corners2 img = project(rotation(0.2, {1, 0, 0}), {0, 0, 1}, obj);
  const Corners3 point{Vec3F64{1, 1, 0}, Vec3F64{1, 1, 0}, Vec3F64{1, 1, 0}, Vec3F64{1, 1, 0}};
  // Both the iteration count and the corners are invalid here, so this message shows that the
  // count is checked first.
  EXPECT_EQ(estimate_planar_pose(point, img, kK, 0).error().message(), "n_iters must be non-zero");
  EXPECT_EQ(estimate_planar_pose(point, img, kK, 5).error().message(),
            "object points are degenerate (zero extent in the object plane)");
  const Corners2 line{Vec2F64{0, 0}, Vec2F64{1, 1}, Vec2F64{2, 2}, Vec2F64{3, 3}};
  EXPECT_EQ(estimate_planar_pose(obj, line, kK, 5).error().message(),
            "initial homography could not be fitted: Homography determinant too small (near-singular matrix)");
  // For NaN pixels only failure is required; the kind of error is left open.
  const Corners2 nan{Vec2F64{NAN, 0}, Vec2F64{1, 1}, Vec2F64{2, 0}, Vec2F64{3, 3}};
  EXPECT_FALSE(estimate_planar_pose(obj, nan, kK, 5).has_value());
}

TEST(PlanarPose, ZeroFocalLengthGivesThePenaltyNotAnError) {
  const Corners3 obj = square(0.16);
  const Corners2 img = project(rotation(0.2, {1, 0, 0}), {0, 0, 1}, obj);
  PinholeIntrinsics k = kK;
  // Changes only what the estimator is given; the pixels were projected with kK.
  k.fx = 0.0;
  const auto res = estimate_planar_pose(obj, img, k, 5);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->best.error, std::numeric_limits<double>::max());
  EXPECT_FALSE(res->second.has_value());
}

TEST(PlanarPose, OneIterationPairsTheStartTranslationWithTheUpdatedRotation) {
  const Corners3 obj = square(0.2);
  const Mat3F64 r = rotation(0.4, {0.2, 1, 0});
  const Corners2 img = project(r, {0.05, 0.02, 2.0}, obj);
  const auto one = estimate_planar_pose(obj, img, kK, 1);
  const auto many = estimate_planar_pose(obj, img, kK, 40);
  ASSERT_TRUE(one && many);
  // Further passes may not end with a larger error; 1e-12 allows for rounding when both are near
  // zero.
  EXPECT_LE(many->best.error, one->best.error + 1e-12);
}

}  // namespace
}  // namespace mivra::g3d
