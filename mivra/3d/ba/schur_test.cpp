#include "mivra/3d/ba/schur.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mivra/3d/ba/schur_blocks.hpp"

namespace mivra::g3d {
namespace {

using algebra::Mat3F64;
using algebra::Vec3F64;

Vec3F64 normalized(Vec3F64 v) { return v * (1.0 / v.norm()); }

// World-to-camera pose of a camera at `center` looking at `target` (y down).
Pose3d look_at(Vec3F64 center, Vec3F64 target) {
  const Vec3F64 z = normalized(target - center);
  const Vec3F64 x = normalized(Vec3F64{0, -1, 0}.cross(z));
  const Vec3F64 y = z.cross(x);
  Pose3d p;
  p.rotation = Mat3F64::from_rows({x.x, x.y, x.z, y.x, y.y, y.z, z.x, z.y, z.z});
  p.translation = -(p.rotation * center);
  return p;
}

Vec3F64 center_of(const Pose3d& p) { return -(p.rotation.transpose() * p.translation); }

// Small rotation about axis w (angle |w|), Rodrigues.
Mat3F64 rotation_of(Vec3F64 w) {
  const double th = w.norm();
  if (th == 0) return Mat3F64::identity();
  const Vec3F64 a = w * (1.0 / th);
  const Mat3F64 k = algebra::skew<Mat3F64>(a);
  return Mat3F64::identity() + k * std::sin(th) + (k * k) * (1 - std::cos(th));
}

struct Scene {
  std::vector<Pose3d> truth_poses, poses;
  std::vector<Vec3F64> truth_points, points;
  std::vector<BaObservation> observations;
  BaIntrinsics camera{500, 500, 320, 240, {0, 0, 0, 0}};
};

// Cameras on a ring of radius 8 around a cloud of points; the first `fixed`
// poses are held fixed (they fix the gauge); the others and the points start
// perturbed; pixels carry Gaussian noise.
Scene ring_scene(int ncam, int npts, double pixel_noise, int fixed = 2, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uni(-2.0, 2.0);
  Scene s;
  for (int i = 0; i < ncam; ++i) {
    const double a = 2 * M_PI * i / ncam;
    s.truth_poses.push_back(look_at({8 * std::cos(a), 0.5 * std::sin(3 * a), 8 * std::sin(a)}, {0, 0, 0}));
  }
  for (int j = 0; j < npts; ++j) s.truth_points.push_back({uni(rng), uni(rng), uni(rng)});
  for (int i = 0; i < ncam; ++i) {
    for (int j = 0; j < npts; ++j) {
      const Pose3d& p = s.truth_poses[i];
      const Vec3F64 pc = p.rotation * s.truth_points[j] + p.translation;
      BaObservation o;
      o.pose_idx = i;
      o.point_idx = j;
      o.u = static_cast<float>(s.camera.cx + s.camera.fx * pc.x / pc.z + pixel_noise * gauss(rng));
      o.v = static_cast<float>(s.camera.cy + s.camera.fy * pc.y / pc.z + pixel_noise * gauss(rng));
      o.pose_fixed = i < fixed;
      s.observations.push_back(o);
    }
  }
  s.poses = s.truth_poses;
  for (int i = fixed; i < ncam; ++i) {
    Pose3d& p = s.poses[i];
    const Mat3F64 dr = rotation_of({0.01 * gauss(rng), 0.01 * gauss(rng), 0.01 * gauss(rng)});
    const Vec3F64 c = center_of(p) + Vec3F64{0.05 * gauss(rng), 0.05 * gauss(rng), 0.05 * gauss(rng)};
    p.rotation = dr * p.rotation;
    p.translation = -(p.rotation * c);
  }
  s.points = s.truth_points;
  for (auto& q : s.points) q = q + Vec3F64{0.05 * gauss(rng), 0.05 * gauss(rng), 0.05 * gauss(rng)};
  return s;
}

BaConfig default_config(std::size_t iterations) {
  BaConfig c;
  c.max_iterations = iterations;
  return c;
}

std::expected<BaResult, SchurBaError> run(const Scene& s, const BaConfig& c,
                                          const std::optional<std::vector<std::optional<BaPosePrior>>>& priors = {},
                                          std::span<const BaMotionPrior> motion = {}) {
  return bundle_adjust_schur_impl(s.poses, s.points, s.observations, s.camera, c, priors, motion);
}

double max_center_error(const std::vector<Pose3d>& a, const std::vector<Pose3d>& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, (center_of(a[i]) - center_of(b[i])).norm());
  return e;
}

double max_point_error(const std::vector<Vec3F64>& a, const std::vector<Vec3F64>& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, (a[i] - b[i]).norm());
  return e;
}

TEST(SchurBundleAdjust, RecoversARingOfCamerasDenseAndSparse) {
  const Scene s = ring_scene(30, 300, 0.5);
  ASSERT_GT(max_center_error(s.poses, s.truth_poses), 0.05);
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    BaConfig c = default_config(30);
    c.use_sparse_solver = sparse;
    const auto r = run(s, c);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->converged);
    EXPECT_LT(max_center_error(r->poses, s.truth_poses), 0.01);
    EXPECT_LT(max_point_error(r->points, s.truth_points), 0.01);
    // The cost at the optimum is about half the pixel noise energy.
    const double expected = 0.5 * 0.25 * 2 * s.observations.size();
    EXPECT_NEAR(r->final_cost, expected, 0.1 * expected);
    EXPECT_FALSE(r->camera.has_value());
    EXPECT_TRUE(r->depth_scales.empty());
    // Fixed poses come back bit for bit.
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(r->poses[i].translation[k], s.poses[i].translation[k]);
      for (int k = 0; k < 9; ++k) EXPECT_EQ(r->poses[i].rotation(k % 3, k / 3), s.poses[i].rotation(k % 3, k / 3));
    }
  }
}

TEST(SchurBundleAdjust, DenseAndSparseSolversAgree) {
  const Scene s = ring_scene(12, 80, 0.3, 1);
  BaConfig c = default_config(6);
  c.cost_tolerance = 0.0f;
  const auto dense = run(s, c);
  c.use_sparse_solver = true;
  const auto sparse = run(s, c);
  ASSERT_TRUE(dense && sparse);
  EXPECT_EQ(dense->iterations, sparse->iterations);
  EXPECT_NEAR(dense->final_cost, sparse->final_cost, 1e-3 * dense->final_cost);
  EXPECT_LT(max_center_error(dense->poses, sparse->poses), 1e-4);
  EXPECT_LT(max_point_error(dense->points, sparse->points), 1e-4);
}

TEST(SchurBundleAdjust, ErrorTexts) {
  const Scene s = ring_scene(3, 10, 0.0);
  std::vector<std::optional<BaPosePrior>> priors(2);
  const auto wrong = run(s, default_config(5), priors);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, SchurBaError::Kind::Ba);
  EXPECT_EQ(wrong.error().message(), "Invalid input: pose_priors length 2 != poses length 3");

  Scene fixed = s;
  for (auto& o : fixed.observations) o.pose_fixed = true;  // points stay free
  const auto all_fixed = run(fixed, default_config(5));
  ASSERT_FALSE(all_fixed);
  EXPECT_EQ(all_fixed.error().kind, SchurBaError::Kind::AllFixed);
  EXPECT_EQ(all_fixed.error().message(), "All variables are fixed \xE2\x80\x94 nothing to optimise");
  EXPECT_EQ(SchurBaError::cholesky_failed("non-positive pivot at index 3").message(),
            "Reduced camera Cholesky failed (likely rank-deficient): non-positive pivot at index 3");
}

}  // namespace
}  // namespace mivra::g3d
