/*
 * Runs the Schur bundle adjuster end to end on synthetic scenes and checks poses, points, cost,
 * camera and depth scales. A ring scene holds the truth that produced the pixels next to a
 * perturbed start; each test alters a copy, passes the start through one common wrapper and
 * compares the result with the truth, with another run, or bit for bit with the input. The
 * distorted and depth scenes are ring scenes whose observations are rewritten from the truth.
 * Generators have fixed seeds, so a scene is reproducible as long as the order of random draws is
 * kept. Several tests reuse one config across runs, so a setting stays in force until a later line
 * changes it.
 */
#include "mivra/3d/ba/schur.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mivra/3d/ba/schur_blocks.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::g3d {
namespace {

using algebra::Mat3F64;
using algebra::Vec3F64;

// Has no guard for a zero vector, which would give non-finite components; callers must pass a
// vector with length.
Vec3F64 normalized(Vec3F64 v) { return v * (1.0 / v.norm()); }

// World-to-camera pose of a camera at `center` looking at `target` (y down).
Pose3d look_at(Vec3F64 center, Vec3F64 target) {
  // The axes are built as forward, right, down. For a camera at (8, 0, 0) looking at the origin, z
  // = (-1, 0, 0), x = (0, 0, -1) and y = (0, -1, 0), so world +y is up. A view straight along
  // world y makes the cross product zero and has no valid x axis.
  const Vec3F64 z = normalized(target - center);
  const Vec3F64 x = normalized(Vec3F64{0, -1, 0}.cross(z));
  const Vec3F64 y = z.cross(x);
  Pose3d p;
  // The camera axes are the rows, so multiplying a world vector by the matrix gives its
  // coordinates along them. The translation below then maps the camera centre to the origin.
  p.rotation = Mat3F64::from_rows({x.x, x.y, x.z, y.x, y.y, y.z, z.x, z.y, z.z});
  p.translation = -(p.rotation * center);
  return p;
}

// Inverts the translation set in look_at, using the transpose as the inverse, so the rotation must
// be orthonormal.
Vec3F64 center_of(const Pose3d& p) { return -(p.rotation.transpose() * p.translation); }

// Small rotation about axis w (angle |w|), Rodrigues.
Mat3F64 rotation_of(Vec3F64 w) {
  const double th = w.norm();
  // Without this return the axis below would be 0/0 for a zero vector.
  if (th == 0) return Mat3F64::identity();
  const Vec3F64 a = w * (1.0 / th);
  const Mat3F64 k = algebra::skew<Mat3F64>(a);
  return Mat3F64::identity() + k * std::sin(th) + (k * k) * (1 - std::cos(th));
}

// The truth members generate the observations and serve as reference; `poses`, `points` and
// `camera` are what the solver starts from. Observations index both pairs of vectors, so their
// order and sizes must stay matched. Tests may change `camera` alone to start from wrong
// intrinsics, because the pixels are already computed.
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
  // One generator feeds points, pixel noise, pose offsets and point offsets in that order, so
  // inserting a draw changes everything after it. The pixel noise is drawn even when its factor is
  // 0, which keeps the later perturbations the same for a given seed and scene size.
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uni(-2.0, 2.0);
  Scene s;
  for (int i = 0; i < ncam; ++i) {
    // The cameras look inwards at a cube of half-width 2. Its corners are sqrt(12) = 3.46 from the
    // origin and each camera is at least 8 away, so depths stay above 4.5 and the divisions by
    // pc.z below need no check.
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
    // The rotation is perturbed in the camera frame and the centre separately. The centre has to
    // be read before the rotation changes, and the translation recomputed after it; otherwise the
    // small rotation would also swing the camera around the world origin.
    const Mat3F64 dr = rotation_of({0.01 * gauss(rng), 0.01 * gauss(rng), 0.01 * gauss(rng)});
    const Vec3F64 c = center_of(p) + Vec3F64{0.05 * gauss(rng), 0.05 * gauss(rng), 0.05 * gauss(rng)};
    p.rotation = dr * p.rotation;
    p.translation = -(p.rotation * c);
  }
  s.points = s.truth_points;
  // Points are all perturbed, including those seen by the fixed poses.
  for (auto& q : s.points) q = q + Vec3F64{0.05 * gauss(rng), 0.05 * gauss(rng), 0.05 * gauss(rng)};
  return s;
}

BaConfig default_config(std::size_t iterations) {
  BaConfig c;
  c.max_iterations = iterations;
  return c;
}

// Starts from the perturbed members and leaves the scene untouched, so one scene can be run
// repeatedly under different configs. Refused input comes back as the error of the expected value.
std::expected<BaResult, SchurBaError> run(const Scene& s, const BaConfig& c,
                                          const std::optional<std::vector<std::optional<BaPosePrior>>>& priors = {},
                                          std::span<const BaMotionPrior> motion = {}) {
  return bundle_adjust_schur_impl(s.poses, s.points, s.observations, s.camera, c, priors, motion);
}

// Compares positions only; a rotation error shows up just as far as it moves the centre. No
// alignment is done, so a comparison with the truth makes sense only when something fixes the
// gauge. `b` must be at least as long as `a`.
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
  // Makes sure the start is clearly worse than the 0.01 demanded below, so the test cannot pass on
  // a solver that does nothing.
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
    // 30 x 300 observations give 9000 x 2 residuals of variance 0.25, so half their sum is about
    // 2250. The fit itself absorbs part of the noise: 28 free poses and 300 points are 1068
    // parameters for 18000 residuals, about 6 percent, which leaves roughly 2116 and stays within
    // the 10 percent margin.
    EXPECT_NEAR(r->final_cost, expected, 0.1 * expected);
    // Neither intrinsics refinement nor depth scales were requested, so both outputs must stay
    // empty.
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
  // With one fixed pose the overall scale is free, so the two runs are compared with each other
  // and not with the truth.
  const Scene s = ring_scene(12, 80, 0.3, 1);
  BaConfig c = default_config(6);
  // A zero tolerance is there so that a tiny difference in cost does not end one run earlier than
  // the other; the iteration counts are compared below.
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
  // Two entries for three poses: the length is checked even though each entry is empty.
  std::vector<std::optional<BaPosePrior>> priors(2);
  const auto wrong = run(s, default_config(5), priors);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), SchurBaError::Kind::Ba);
  EXPECT_EQ(wrong.error().message(), "Invalid input: pose_priors length 2 != poses length 3");

  Scene fixed = s;
  for (auto& o : fixed.observations) o.pose_fixed = true;  // points stay free
  const auto all_fixed = run(fixed, default_config(5));
  ASSERT_FALSE(all_fixed);
  // Free points are not enough: with no free pose there is no reduced camera system, and the call
  // is refused.
  EXPECT_EQ(all_fixed.error().kind(), SchurBaError::Kind::AllFixed);
  EXPECT_EQ(all_fixed.error().message(), "All variables are fixed \xE2\x80\x94 nothing to optimise");
  EXPECT_EQ(SchurBaError::cholesky_failed("non-positive pivot at index 3").message(),
            "Reduced camera Cholesky failed (likely rank-deficient): non-positive pivot at index 3");
}

// The pose as the solver holds it (f32 quaternion and translation) and back.
Pose3d through_f32(const Pose3d& p) {
  // The rotation goes from matrix to quaternion and back, which rounds differently from casting
  // the nine entries. Tests that expect exact equality for an unmoved free pose must therefore use
  // this path.
  algebra::Mat3AF32 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = float(p.rotation(i, j));
  const algebra::Mat3AF32 back = algebra::SO3F32::from_matrix(r).matrix();
  Pose3d out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.rotation(i, j) = back(i, j);
  // Rounded through a volatile: GCC 12's SLP vectoriser folds a (double)(float)
  // round trip of three adjacent values into nothing.
  for (int k = 0; k < 3; ++k) {
    volatile float f = float(p.translation[k]);
    out.translation[k] = f;
  }
  return out;
}

// Equality is exact on purpose; a tolerance would hide a fixed pose that had been converted to
// single precision and back.
void expect_same_pose(const Pose3d& a, const Pose3d& b) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.translation[k], b.translation[k]);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.rotation(k % 3, k / 3), b.rotation(k % 3, k / 3));
}

// A NaN cost compares unequal to itself, so this cannot be used for runs with zero iterations. The
// size assertions protect the indexing below, but a failed one leaves only this helper and not the
// calling test.
void expect_same_result(const BaResult& a, const BaResult& b) {
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.final_cost, b.final_cost);
  EXPECT_EQ(a.converged, b.converged);
  ASSERT_EQ(a.poses.size(), b.poses.size());
  for (std::size_t i = 0; i < a.poses.size(); ++i) expect_same_pose(a.poses[i], b.poses[i]);
  ASSERT_EQ(a.points.size(), b.points.size());
  for (std::size_t j = 0; j < a.points.size(); ++j) EXPECT_EQ(a.points[j], b.points[j]);
}

TEST(SchurBundleAdjust, NoIterations) {
  const Scene s = ring_scene(5, 20, 0.5);
  BaConfig c = default_config(0);
  // Requesting refinement makes the result carry a camera, whose rounding can then be checked
  // without any step having been taken.
  c.refine_focal = true;
  Scene odd = s;
  odd.camera.fx = 500.1;  // not a float
  const auto r = run(odd, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_TRUE(std::isnan(r->final_cost));
  EXPECT_FALSE(r->converged);
  // Even with no step, free poses return through the solver's single-precision form, while fixed
  // poses and the double-precision points return exactly.
  for (int i = 0; i < 2; ++i) expect_same_pose(r->poses[i], s.poses[i]);
  for (int i = 2; i < 5; ++i) expect_same_pose(r->poses[i], through_f32(s.poses[i]));
  for (std::size_t j = 0; j < s.points.size(); ++j) EXPECT_EQ(r->points[j], s.points[j]);
  ASSERT_TRUE(r->camera);
  EXPECT_EQ(r->camera->fx, double(float(500.1)));
  EXPECT_EQ(r->camera->cx, 320.0);
}

// Observations that the solver's own single-precision model predicts exactly:
// the cost of the start is 0.
TEST(SchurBundleAdjust, ZeroCostStartNeverConverges) {
  Scene s = ring_scene(6, 30, 0.0);
  s.poses = s.truth_poses;
  s.points = s.truth_points;
  for (BaObservation& o : s.observations) {
    const Pose3d p = s.poses[o.pose_idx];
    algebra::Mat3AF32 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r(i, j) = float(p.rotation(i, j));
    algebra::SE3F32 t;
    t.rotation = algebra::SO3F32::from_matrix(r);
    t.translation = {float(p.translation.x), float(p.translation.y), float(p.translation.z)};
    const ba_schur::SchurCamera cam{500, 500, 320, 240, 0, false};
    // The residual is projection minus measurement, so measuring against pixel (0, 0) returns the
    // predicted pixel itself. Storing it as the observation makes the residual vanish at the
    // start.
    const auto lin = ba_schur::residual_and_jacobians(t, s.points[o.point_idx], {0, 0}, cam);
    o.u = lin.residual[0];
    o.v = lin.residual[1];
  }
  for (bool sparse : {false, true}) {
    BaConfig c = default_config(100);
    c.use_sparse_solver = sparse;
    const auto r = run(s, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->final_cost, 0.0f);
    EXPECT_FALSE(r->converged);
    // lambda grows tenfold per rejected pass from 1e-3 until it passes 1e10.
    EXPECT_GE(r->iterations, 13u);
    EXPECT_LE(r->iterations, 14u);
    for (std::size_t i = 0; i < s.poses.size(); ++i)
      expect_same_pose(r->poses[i], i < 2 ? s.poses[i] : through_f32(s.poses[i]));
    // Five passes end the run long before lambda reaches its limit, and running out of passes must
    // not count as convergence either.
    c.max_iterations = 5;
    const auto five = run(s, c);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->iterations, 5u);
    EXPECT_FALSE(five->converged);
  }
}

TEST(SchurBundleAdjust, FixedFlagsOnlyDecideWhichVariablesExist) {
  const Scene s = ring_scene(8, 40, 0.5);
  const auto base = run(s, default_config(8));
  ASSERT_TRUE(base);
  // Pose 4 is still freed by its other observations; its fixed-flagged
  // observations still constrain it. Out-of-range observations are ignored.
  Scene flagged = s;
  // Only the even-numbered points of pose 4 are flagged, so its odd-numbered ones keep it a free
  // variable.
  for (BaObservation& o : flagged.observations)
    if (o.pose_idx == 4 && o.point_idx % 2 == 0) o.pose_fixed = true;
  BaObservation stray;
  // Valid poses are 0 to 7, so 8 is the first index out of range; the second stray has a valid
  // pose but a point index far beyond the 40 points.
  stray.pose_idx = 8;
  flagged.observations.push_back(stray);
  stray.pose_idx = 0;
  stray.point_idx = 1000;
  flagged.observations.push_back(stray);
  const auto r = run(flagged, default_config(8));
  ASSERT_TRUE(r);
  // Exact equality shows that neither the flags nor the strays touched any sum, not merely that
  // their effect was small.
  expect_same_result(*base, *r);

  // A point fixed by all its observations comes back bit for bit; the free
  // ones move by single-precision steps but stay double precision.
  Scene pinned = s;
  for (BaObservation& o : pinned.observations) o.point_fixed = o.point_idx == 5;
  const auto p = run(pinned, default_config(8));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->points[5], s.points[5]);
  EXPECT_NE(p->points[6], s.points[6]);
  // A value that survives the trip through float unchanged would mean the points had been stored
  // in single precision.
  EXPECT_NE(double(float(p->points[6].x)), p->points[6].x);
}

TEST(SchurBundleAdjust, FailedFactorisationKeepsTheStateAndCountsThePass) {
  // A free camera that sees only one fixed point: its block has rank 2 and,
  // undamped, the Cholesky fails on every pass (lambda stays 0).
  Scene s = ring_scene(2, 1, 0.0, 0);
  // Keeps just the observation of pose 0. Pose 1 then has none and is not a variable, which is why
  // it is expected back unrounded at the end while pose 0 has been through single precision.
  s.observations.resize(1);
  s.observations[0].point_fixed = true;
  BaConfig c = default_config(4);
  // Tenfold growth leaves a lambda of 0 at 0, so the upper limit on lambda never ends the run and
  // all four passes are used up.
  c.initial_lambda = -1.0f;  // clamped to 0
  const auto r = run(s, c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->iterations, 4u);
  EXPECT_FALSE(r->converged);
  expect_same_pose(r->poses[0], through_f32(s.poses[0]));
  expect_same_pose(r->poses[1], s.poses[1]);
}

TEST(SchurBundleAdjust, RefinesTheFocalScaleWithinItsBounds) {
  const Scene s = ring_scene(12, 120, 0.2);
  struct Case {
    double start_fx;
    bool sparse;
  };
  // 480 is recovered; a start twenty times too long stops at the scale 0.1.
  for (const Case& tc : {Case{480.0, false}, Case{480.0, true}, Case{10000.0, false}}) {
    SCOPED_TRACE(tc.start_fx);
    BaConfig c = default_config(40);
    c.refine_focal = true;
    c.use_sparse_solver = tc.sparse;
    Scene start = s;
    // Both focal lengths start equal and share one refined scale, so they must still be equal
    // afterwards.
    start.camera.fx = start.camera.fy = tc.start_fx;
    const auto r = run(start, c);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->camera);
    EXPECT_EQ(r->camera->fx, r->camera->fy);
    // The bounds are computed in float, in the same way as the exact comparison further down. From
    // 10000, reaching the true 500 would take a scale of 0.05, so the result stops at 0.1, which
    // is 1000.
    EXPECT_GE(r->camera->fx, double(float(tc.start_fx) * 0.1f));
    EXPECT_LE(r->camera->fx, double(float(tc.start_fx) * 10.0f));
    EXPECT_EQ(r->camera->cx, 320.0);
    if (tc.start_fx < 1000.0) {
      EXPECT_NEAR(r->camera->fx, 500.0, 1.0);
      EXPECT_LT(max_center_error(r->poses, s.truth_poses), 0.01);
    } else {
      EXPECT_EQ(r->camera->fx, double(float(tc.start_fx) * 0.1f));
    }
  }
}

// Ring observations through a camera with radial k1.
Scene distorted_scene(double k1) {
  // The ring supplies geometry and starting values; its noise-free pixels are all overwritten
  // below with noise from a separate generator. The literals 500, 320 and 240 repeat the default
  // camera of the scene and must change together with it.
  Scene s = ring_scene(12, 150, 0.0);
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0.0, 0.1);
  for (BaObservation& o : s.observations) {
    const Pose3d& p = s.truth_poses[o.pose_idx];
    const Vec3F64 pc = p.rotation * s.truth_points[o.point_idx] + p.translation;
    // The factor e scales the normalised coordinates radially. With k1 = -0.3, xn = 0.5 and yn =
    // 0, e is 0.925 and u is 551.25 before noise, against 570 without distortion.
    const double xn = pc.x / pc.z, yn = pc.y / pc.z, e = 1 + k1 * (xn * xn + yn * yn);
    o.u = float(320 + 500 * xn * e + gauss(rng));
    o.v = float(240 + 500 * yn * e + gauss(rng));
  }
  return s;
}

// Largest squared normalised radius over the observations, taken at the true geometry and not at
// the perturbed start the solver sees.
double max_r2(const Scene& s) {
  double m = 0;
  for (const BaObservation& o : s.observations) {
    const Pose3d& p = s.truth_poses[o.pose_idx];
    const Vec3F64 pc = p.rotation * s.truth_points[o.point_idx] + p.translation;
    m = std::max(m, (pc.x * pc.x + pc.y * pc.y) / (pc.z * pc.z));
  }
  return m;
}

TEST(SchurBundleAdjust, RefinesK1AndBoundsItsStep) {
  Scene s = distorted_scene(-0.3);
  // The last three coefficients differ from zero and from each other, so a dropped or swapped one
  // shows up; they must pass through unchanged.
  s.camera.distortion = {0.0, 0.01, 0.02, 0.03};
  BaConfig c = default_config(40);
  c.refine_k1 = true;
  for (bool focal : {false, true}) {
    c.refine_focal = focal;
    const auto r = run(s, c);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->camera);
    EXPECT_NEAR(r->camera->distortion[0], -0.3, 0.01);
    EXPECT_EQ(r->camera->distortion[1], 0.01);
    EXPECT_EQ(r->camera->distortion[3], 0.03);
    EXPECT_NEAR(r->camera->fx, 500.0, 1.0);
  }
  // A wild start: after the first accepted step |k1 r^2| stays within 0.9.
  Scene wild = distorted_scene(0.0);
  wild.camera.distortion[0] = 50.0;
  c.refine_focal = false;
  c.max_iterations = 1;
  const auto r = run(wild, c);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->camera);
  EXPECT_LT(r->camera->distortion[0], 50.0);
  // The factor 1.2 allows for the radius being measured at the truth while the solver works from
  // the perturbed scene.
  EXPECT_LE(std::fabs(r->camera->distortion[0]) * max_r2(wild), 0.9 * 1.2);
  // Without refine_k1 the input k1 is ignored by the model and returned as is.
  c.refine_k1 = false;
  c.refine_focal = true;
  c.max_iterations = 20;
  const auto plain = run(wild, c);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->camera->distortion[0], 50.0);
  EXPECT_NEAR(plain->camera->fx, 500.0, 1.0);
}

// Depth observations of every point, measured as the true depth / `factor`
// for pose 3 and exactly for the others.
Scene depth_scene(double factor) {
  Scene s = ring_scene(6, 40, 0.3);
  for (BaObservation& o : s.observations) {
    const Pose3d& p = s.truth_poses[o.pose_idx];
    const double z = (p.rotation * s.truth_points[o.point_idx] + p.translation).z;
    // The scale multiplies the measured depth, so it should come out as `factor`: a true depth of
    // 8 with factor 2 is stored as 4 and needs a scale of 2.
    o.depth = float(o.pose_idx == 3 ? z / factor : z);
    o.sigma = 0.05f;
  }
  return s;
}

TEST(SchurBundleAdjust, DepthScales) {
  // Re-estimation with kappa = 0: ratios of 8 stop at the bound 4.
  const Scene s = depth_scene(8.0);
  BaConfig c = default_config(3);
  c.use_depth_scales = true;
  c.scale_prior_weight = 0.0f;
  const auto r = run(s, c);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->depth_scales.size(), 6u);
  EXPECT_EQ(r->depth_scales[3], 4.0f);
  for (int i : {0, 1, 2, 4, 5}) EXPECT_NEAR(r->depth_scales[i], 1.0f, 0.05f);

  // A ratio within the bounds is found (shrunk by 1 + kappa in the log).
  const Scene two = depth_scene(2.0);
  c.max_iterations = 10;
  const auto r2 = run(two, c);
  ASSERT_TRUE(r2);
  EXPECT_NEAR(r2->depth_scales[3], 2.0f, 0.05f);
  c.scale_prior_weight = 1.0f;
  c.max_iterations = 1;
  const auto shrunk = run(two, c);
  ASSERT_TRUE(shrunk);
  // The log ratio ln 2 is divided by 1 + 1, and exp(ln 2 / 2) is sqrt(2), about 1.414. A single
  // pass suffices to see this shrinkage.
  EXPECT_NEAR(shrunk->depth_scales[3], std::sqrt(2.0f), 0.05f);

  // Without re-estimation the configured scales are kept; entries <= 0 or NaN give 1.
  c.scale_prior_weight = -1.0f;
  c.depth_scales = {2.0f, 0.0f, -1.0f, std::nanf(""), 0.5f};
  const auto kept = run(two, c);
  ASSERT_TRUE(kept);
  // Five scales were configured for six poses; the missing last one is filled with 1.
  EXPECT_EQ(kept->depth_scales, (std::vector<float>{2.0f, 1.0f, 1.0f, 1.0f, 0.5f, 1.0f}));
  // The configured scales are still set here, yet with the feature off none are reported.
  c.use_depth_scales = false;
  const auto none = run(two, c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->depth_scales.empty());
}

TEST(SchurBundleAdjust, DepthFixesTheScaleOfAFreeGauge) {
  // One fixed pose leaves the scale free; exact depths pin it.
  Scene s = depth_scene(1.0);
  // The ring fixes two poses by default, which would already set the scale. Rewriting every flag
  // leaves pose 0 as the only fixed one.
  for (BaObservation& o : s.observations) o.pose_fixed = o.pose_idx == 0;
  const auto r = run(s, default_config(30));
  ASSERT_TRUE(r);
  EXPECT_LT(max_center_error(r->poses, s.truth_poses), 0.01);
}

TEST(SchurBundleAdjust, PosePriorsFixTheGauge) {
  Scene s = ring_scene(10, 60, 0.3, 0);  // every pose free
  std::vector<std::optional<BaPosePrior>> priors(10);
  for (int i = 0; i < 10; ++i) {
    BaPosePrior p;
    const Vec3F64 c = center_of(s.truth_poses[i]);
    p.center = {float(c.x), float(c.y), float(c.z)};
    p.sigma_center = 0.01f;
    if (i % 2 == 0) {
      const auto& r = s.truth_poses[i].rotation;
      // Row 1 of the rotation is the camera's y axis in world coordinates, which points down, so
      // its negative is up. For the camera at (8, 0, 0) the row is (0, -1, 0) and up is (0, 1, 0).
      p.up = std::array<float, 3>{float(-r(1, 0)), float(-r(1, 1)), float(-r(1, 2))};
    }
    priors[i] = p;
  }
  // Pose 7 has no prior at all and must be held by the shared points alone.
  priors[7].reset();
  for (bool sparse : {false, true}) {
    BaConfig c = default_config(30);
    c.use_sparse_solver = sparse;
    const auto r = run(s, c, priors);
    ASSERT_TRUE(r);
    EXPECT_LT(max_center_error(r->poses, s.truth_poses), 0.01);
    EXPECT_LT(max_point_error(r->points, s.truth_points), 0.01);
  }
}

TEST(SchurBundleAdjust, MotionPriorsAgreeBetweenDenseAndSparse) {
  const Scene s = ring_scene(10, 50, 0.3, 1);
  std::vector<BaMotionPrior> motion;
  for (std::size_t i = 0; i + 2 < 10; ++i) motion.push_back({i, i + 1, i + 2, 0.5f, 0.05f, 0.05f});
  // A triple that is neither consecutive nor in ascending order, to exercise couplings between
  // distant cameras.
  motion.push_back({2, 9, 5, 0.5f, 0.5f, 0.5f});
  motion.push_back({0, 1, 99, 0.5f, 0.5f, 0.5f});  // out of range: ignored
  BaConfig c = default_config(6);
  c.cost_tolerance = 0.0f;
  const auto dense = run(s, c, {}, motion);
  c.use_sparse_solver = true;
  const auto sparse = run(s, c, {}, motion);
  ASSERT_TRUE(dense && sparse);
  EXPECT_NEAR(dense->final_cost, sparse->final_cost, 1e-3 * dense->final_cost);
  EXPECT_LT(max_center_error(dense->poses, sparse->poses), 1e-4);
  // The priors pull: the result differs from the run without them.
  const auto without = run(s, c);
  ASSERT_TRUE(without);
  // Both solvers would also agree if they ignored the priors. The config still selects the sparse
  // solver here, so the priors are the only difference, and their effect must exceed the tolerance
  // used for the agreement above.
  EXPECT_GT(max_center_error(without->poses, sparse->poses), 1e-4);
}

TEST(SchurBundleAdjust, RobustLossesResistOutliers) {
  Scene s = ring_scene(12, 100, 0.3);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> big(-40.0f, 40.0f);
  // Every 17th of the 1200 observations, 71 in all, is shifted by up to 40 pixels per axis,
  // against noise of 0.3.
  for (std::size_t k = 0; k < s.observations.size(); k += 17) {
    s.observations[k].u += big(rng);
    s.observations[k].v += big(rng);
  }
  BaConfig c = default_config(40);
  const auto plain = run(s, c);
  ASSERT_TRUE(plain);
  const double plain_err = max_center_error(plain->poses, s.truth_poses);
  for (std::uint8_t kind : {1, 2, 3}) {
    c.robust_kind = kind;
    c.robust_scale_sq = 4.0f;
    const auto r = run(s, c);
    ASSERT_TRUE(r);
    // The bound is relative to the plain least-squares run on the same outliers, so it measures
    // the gain from the loss and not the absolute accuracy.
    EXPECT_LT(max_center_error(r->poses, s.truth_poses), 0.5 * plain_err) << int(kind);
  }
  // Kind 3 is evaluated exactly as kind 2.
  c.robust_kind = 2;
  const auto cauchy = run(s, c);
  c.robust_kind = 3;
  const auto tukey = run(s, c);
  ASSERT_TRUE(cauchy && tukey);
  expect_same_result(*cauchy, *tukey);
}

TEST(SchurBundleAdjust, ResultsDoNotDependOnTheThreadCount) {
  Scene s = ring_scene(30, 300, 0.5);
  // The pixels were made with a focal length of 500, so starting at 490 gives the intrinsics
  // refinement real work. Together with depths, scales and motion priors, this brings the optional
  // terms into the comparison.
  s.camera.fx = s.camera.fy = 490.0;
  for (std::size_t k = 0; k < s.observations.size(); k += 3) s.observations[k].depth = 8.0f;
  std::vector<BaMotionPrior> motion{{2, 3, 4, 0.5f, 0.1f, 0.1f}, {10, 20, 29, 0.5f, 1.0f, 1.0f}};
  for (bool sparse : {false, true}) {
    BaConfig c = default_config(4);
    c.use_sparse_solver = sparse;
    c.refine_focal = true;
    c.refine_k1 = true;
    c.use_depth_scales = true;
    c.scale_prior_weight = 0.5f;
    // 30 cameras and 300 points: the Schur complement is assembled and
    // eliminated one camera (or point block) per item.
    testing::expect_thread_invariant(
        30, 1, [&] { return run(s, c, {}, motion); },
        [](const auto& one, const auto& many) {
          ASSERT_TRUE(one && many);
          expect_same_result(*one, *many);
          // The shared helper does not look at the camera or the depth scales, so they are
          // compared here, also exactly.
          EXPECT_EQ(one->camera->fx, many->camera->fx);
          EXPECT_EQ(one->camera->distortion[0], many->camera->distortion[0]);
          EXPECT_EQ(one->depth_scales, many->depth_scales);
        });
  }
}

TEST(SchurBundleAdjust, CountersAdvance) {
  using namespace ba_schur_counters;
  const Scene s = ring_scene(4, 20, 0.5);
  // These counters outlive a single call and include earlier tests, so only their increase is
  // checked; another adjustment running at the same time would break the test.
  const auto calls = BA_CALLS.load(), iters = BA_ITERS.load();
  const auto r = run(s, default_config(3));
  ASSERT_TRUE(r);
  EXPECT_EQ(BA_CALLS.load(), calls + 1);
  EXPECT_EQ(BA_ITERS.load(), iters + r->iterations);
  // Compared without a baseline: this one is expected to hold the count of the latest call, 4 x 20
  // = 80, and not a running sum.
  EXPECT_EQ(BA_OBS.load(), s.observations.size());
  // Refused calls do not count.
  Scene fixed = s;
  for (auto& o : fixed.observations) o.pose_fixed = true;
  ASSERT_FALSE(run(fixed, default_config(3)));
  EXPECT_EQ(BA_CALLS.load(), calls + 1);
}

}  // namespace
}  // namespace mivra::g3d
