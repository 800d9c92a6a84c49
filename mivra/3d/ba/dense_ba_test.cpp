/*
 * Checks ReprojFactor on its own and then bundle_adjust as a whole on synthetic scenes. ring_scene
 * makes matching poses, points and pixels; perturbed moves poses and points away from them to give
 * starting values. Results are then compared with the original scene, with the inputs bit for bit,
 * or with each other. Observations are laid out camera by camera, so tests can pick one by index:
 * camera i and point j stand at i times the number of points plus j. The random generators have
 * fixed seeds, which makes a run repeatable.
 */
#include "mivra/3d/ba/dense_ba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "mivra/3d/pose/pose_params.hpp"
#include "mivra/core/siphash.hpp"

namespace mivra::g3d {
namespace {

using algebra::Mat3F64;
using algebra::SE3F32;
using algebra::Vec2F32;
using algebra::Vec3F64;

constexpr float kFx = 500.0f, kFy = 480.0f, kCx = 320.0f, kCy = 240.0f;

// Rotation by |w| radians about the axis w, by the Rodrigues formula. The zero vector returns
// early because it has no axis to normalise.
Mat3F64 rodrigues(Vec3F64 w) {
  const double th = w.norm();
  if (th == 0.0) return Mat3F64::identity();
  const Mat3F64 kx = algebra::skew<Mat3F64>(w * (1.0 / th));
  return Mat3F64::identity() + kx * std::sin(th) + (kx * kx) * (1.0 - std::cos(th));
}

// A double narrowed to f32 and widened back. Out of line: GCC 12's SLP
// vectorizer drops the narrowing of (double)(float) pairs in aggregates.
[[gnu::noinline]] double through_f32(double v) { return static_cast<float>(v); }

// Compares bytes, not values, so 0 and -0 differ and a change in the last place is noticed.
bool same_bits(const Pose3d& a, const Pose3d& b) { return std::memcmp(&a, &b, sizeof(Pose3d)) == 0; }
bool same_bits(const Vec3F64& a, const Vec3F64& b) { return std::memcmp(&a, &b, sizeof(Vec3F64)) == 0; }

// About the angle between two rotations (|Ra - Rb|_F / sqrt 2; unlike the
// arc cosine of the trace it stays accurate for tiny angles).
double rotation_error(const Pose3d& a, const Pose3d& b) {
  // For rotations t radians apart this gives 2 sin(t / 2), which is close to t when t is small.
  double s = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += (a.rotation(i, j) - b.rotation(i, j)) * (a.rotation(i, j) - b.rotation(i, j));
  return std::sqrt(s / 2.0);
}

struct Scene {
  std::vector<Pose3d> poses;
  std::vector<Vec3F64> points;
  std::vector<BaObservation> obs;
  BaIntrinsics camera{kFx, kFy, kCx, kCy, {}};
};

// Cameras on a circle of radius 6 looking at a cloud of points around the
// origin; every camera sees every point, pixels exact. Poses below
// `fixed_poses` are marked fixed in their observations.
Scene ring_scene(std::size_t cameras, std::size_t points, std::size_t fixed_poses, unsigned seed = 3) {
  Scene s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t i = 0; i < cameras; ++i) {
    // The closing factor 0.5 spreads the cameras over half a turn: six of them stand 30 degrees
    // apart, from 0 to 150.
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(cameras) * 0.5;
    const Mat3F64 r = rodrigues({0.0, -a, 0.0});
    const Vec3F64 c{6.0 * std::sin(a), 0.2 * std::cos(3.0 * a), -6.0 * std::cos(a)};
    // The translation is -R c because the camera centre c must map to the origin of the camera
    // frame.
    s.poses.push_back({r, -(r * c)});
  }
  for (std::size_t j = 0; j < points; ++j) s.points.push_back({u(rng), u(rng), u(rng)});
  for (std::size_t i = 0; i < cameras; ++i)
    for (std::size_t j = 0; j < points; ++j) {
      // Pinhole projection in double, narrowed to float only when stored; the depth floor of the
      // factor is not applied here.
      const Vec3F64 pc = s.poses[i].rotation * s.points[j] + s.poses[i].translation;
      BaObservation o;
      o.pose_idx = i;
      o.point_idx = j;
      o.u = static_cast<float>(kFx * pc.x / pc.z + kCx);
      o.v = static_cast<float>(kFy * pc.y / pc.z + kCy);
      o.pose_fixed = i < fixed_poses;
      s.obs.push_back(o);
    }
  return s;
}

// The scene's poses and points moved away from the truth.
std::pair<std::vector<Pose3d>, std::vector<Vec3F64>> perturbed(const Scene& s, std::size_t keep_poses, double rot,
                                                               double tr, double pt, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  auto poses = s.poses;
  for (std::size_t i = keep_poses; i < poses.size(); ++i) {
    // The noise rotation multiplies from the left while the translation gets noise of its own, so
    // the camera centre shifts through both.
    poses[i].rotation = rodrigues({rot * n(rng), rot * n(rng), rot * n(rng)}) * poses[i].rotation;
    poses[i].translation = poses[i].translation + Vec3F64{tr * n(rng), tr * n(rng), tr * n(rng)};
  }
  auto points = s.points;
  // keep_poses has no say here: the points shift whatever its value, unless pt is 0.
  for (auto& p : points) p = p + Vec3F64{pt * n(rng), pt * n(rng), pt * n(rng)};
  return {poses, points};
}

BaConfig config(std::size_t iterations = 50) {
  BaConfig c;
  c.max_iterations = iterations;
  return c;
}

// An end marked variable drops the value passed for it, so the test must supply it again, as a
// slice or as a direct argument.
ReprojFactor factor(bool pose_var, bool point_var, const ReprojFactor::PoseBlock& pose,
                    const ReprojFactor::Point& point, Vec2F32 observed = {300.0f, 200.0f}) {
  return ReprojFactor(pose_var ? std::nullopt : std::optional(pose), point_var ? std::nullopt : std::optional(point),
                      nullptr, observed, {kFx, kFy}, {kCx, kCy});
}

TEST(ReprojFactor, ShapesOfFixedAndVariableEnds) {
  const auto block = pose_params(ring_scene(2, 1, 0).poses[1]);
  const ReprojFactor::Point point{0.1f, -0.2f, 0.3f};
  const std::vector<float> pv(block.begin(), block.end()), qv(point.begin(), point.end());
  // The slices are views into pv and qv. In the rows with one variable dim1 repeats dim0, because
  // the factor ignores the index there.
  struct Case {
    bool pose_var, point_var;
    std::size_t nv, dim0, dim1, total;
    std::vector<std::span<const float>> slices;
  } cases[] = {
      {true, true, 2, 6, 3, 9, {pv, qv}},
      {true, false, 1, 6, 6, 6, {pv}},
      {false, true, 1, 3, 3, 3, {qv}},
      {false, false, 0, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const ReprojFactor f = factor(c.pose_var, c.point_var, block, point);
    EXPECT_EQ(f.num_variables(), c.nv);
    EXPECT_EQ(f.variable_local_dim(0), c.dim0);
    EXPECT_EQ(f.variable_local_dim(1), c.dim1);
    EXPECT_EQ(f.total_local_dim(), c.total);
    EXPECT_EQ(f.residual_dim(), 2u);
    if (c.nv == 2) {
      EXPECT_EQ(f.variable_local_dim(2), 0u);
    }
    const auto r = f.linearize(c.slices, true);
    // A factor without variables fails before the slices are counted, so even the matching empty
    // list is refused.
    if (c.nv == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Dimension mismatch: expected 1, got 0");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->jacobian_cols, c.total);
    EXPECT_EQ(r->jacobian->size(), 2 * c.total);
    // The column count is reported without a Jacobian too, and the residuals must not depend on
    // whether one was asked for.
    const auto no_jac = f.linearize(c.slices, false);
    ASSERT_TRUE(no_jac);
    EXPECT_EQ(no_jac->jacobian_cols, c.total);
    EXPECT_FALSE(no_jac->jacobian);
    EXPECT_EQ(no_jac->residuals, r->residuals);
    // One slice too many.
    auto more = c.slices;
    more.push_back(pv);
    const auto bad = f.linearize(more, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Dimension mismatch: expected " + std::to_string(c.nv) + ", got " + std::to_string(c.nv + 1));
  }
}

TEST(ReprojFactor, ColumnsOfEachShapeComeFromTheFullJacobian) {
  const auto block = pose_params(ring_scene(3, 1, 0).poses[2]);
  const ReprojFactor::Point point{0.4f, -0.3f, 0.2f};
  const std::vector<float> pv(block.begin(), block.end()), qv(point.begin(), point.end());
  const auto full = factor(true, true, block, point).analytical_jacobian_full(SE3F32::from_params(block), point);
  const auto pose_only = factor(true, false, block, point).linearize(std::vector<std::span<const float>>{pv}, true);
  const auto point_only = factor(false, true, block, point).linearize(std::vector<std::span<const float>>{qv}, true);
  const auto both = factor(true, true, block, point).linearize(std::vector<std::span<const float>>{pv, qv}, true);
  ASSERT_TRUE(pose_only && point_only && both);
  // Exact equality holds because linearize copies these entries from the same function at the same
  // float inputs. The point columns start at 6 in the full row but at 0 when the pose is fixed.
  for (int row = 0; row < 2; ++row) {
    for (int c = 0; c < 9; ++c) EXPECT_EQ((*both->jacobian)[row * 9 + c], full[row * 9 + c]);
    for (int c = 0; c < 6; ++c) EXPECT_EQ((*pose_only->jacobian)[row * 6 + c], full[row * 9 + c]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ((*point_only->jacobian)[row * 3 + c], full[row * 9 + 6 + c]);
  }
}

TEST(ReprojFactor, AnalyticJacobianMatchesCentralDifferences) {
  const Scene s = ring_scene(5, 6, 0);
  for (std::size_t i = 0; i < s.poses.size(); ++i)
    for (std::size_t j = 0; j < s.points.size(); ++j) {
      const SE3F32 pose = SE3F32::from_params(pose_params(s.poses[i]));
      const ReprojFactor::Point x{static_cast<float>(s.points[j].x), static_cast<float>(s.points[j].y),
                                  static_cast<float>(s.points[j].z)};
      const ReprojFactor f = factor(true, true, pose.params(), x);
      const auto j_an = f.analytical_jacobian_full(pose, x);
      // The step must be large enough for float. A residual near 300 has a spacing of about 3e-5,
      // which the division by 2h = 0.02 raises to about 0.0015, well inside the tolerance below.
      constexpr float h = 1e-2f;
      for (int c = 0; c < 9; ++c) {
        std::array<float, 2> rp, rm;
        if (c < 6) {
          // The first six columns step through retract, so the test also ties the column order
          // [rho, phi] to the one retract uses.
          float d[6] = {};
          d[c] = h;
          rp = f.residual(pose.retract(d), x);
          d[c] = -h;
          rm = f.residual(pose.retract(d), x);
        } else {
          auto xp = x, xm = x;
          xp[c - 6] += h;
          xm[c - 6] -= h;
          rp = f.residual(pose, xp);
          rm = f.residual(pose, xm);
        }
        for (int row = 0; row < 2; ++row) {
          const float num = (rp[row] - rm[row]) / (2.0f * h);
          EXPECT_NEAR(j_an[row * 9 + c], num, 0.02f + 0.005f * std::fabs(num))
              << "pose " << i << " point " << j << " row " << row << " col " << c;
        }
      }
    }
}

TEST(ReprojFactor, DepthIsFlooredKeepingItsSign) {
  const ReprojFactor::PoseBlock identity{1, 0, 0, 0, 0, 0, 0};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // used is the divisor expected for z. A depth of exactly -0.001 is not below the limit and
  // stays. For z = 0 the first residual is about 500 * 0.5 / 0.001 + 320 - 10 = 250310.
  struct Case {
    float z, used;
  } cases[] = {{0.0f, 0.001f}, {-0.0f, 0.001f}, {0.0005f, 0.001f}, {-0.0005f, -0.001f},
               {0.002f, 0.002f}, {-0.002f, -0.002f}, {-0.001f, -0.001f}};
  for (const auto& c : cases) {
    const ReprojFactor::Point x{0.5f, -0.25f, c.z};
    const auto r = factor(true, false, identity, x, {10.0f, 20.0f}).residual(SE3F32::from_params(identity), x);
    EXPECT_EQ(r[0], kFx * 0.5f / c.used + kCx - 10.0f) << c.z;
    EXPECT_EQ(r[1], kFy * -0.25f / c.used + kCy - 20.0f) << c.z;
  }
  // NaN fails the comparison with the limit, so it is not replaced by the floor and reaches the
  // residual.
  const ReprojFactor::Point x{0.5f, -0.25f, nan};
  EXPECT_TRUE(std::isnan(factor(true, false, identity, x).residual(SE3F32::from_params(identity), x)[0]));
}

TEST(BundleAdjust, RecoversPosesAndPointsOfARing) {
  // Two fixed poses pin the position, orientation and scale that pixels alone leave open; without
  // them the comparison with the original scene would not be meaningful. Four free poses and 40
  // points make 144 unknowns against 480 residuals.
  const Scene s = ring_scene(6, 40, 2);
  const auto [poses, points] = perturbed(s, 2, 0.02, 0.1, 0.05);
  const auto r = bundle_adjust(poses, points, s.obs, s.camera, config());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->converged);
  EXPECT_GT(r->iterations, 1u);
  EXPECT_LT(r->final_cost, 1e-2f);
  EXPECT_FALSE(r->camera);
  EXPECT_TRUE(r->depth_scales.empty());
  ASSERT_EQ(r->poses.size(), 6u);
  ASSERT_EQ(r->points.size(), 40u);
  // Fixed poses never pass through float, so they must come back in their own bits.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(r->poses[i], poses[i])) << i;
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_LT(rotation_error(r->poses[i], s.poses[i]), 1e-4) << i;
    EXPECT_LT((r->poses[i].translation - s.poses[i].translation).norm(), 1e-3) << i;
    // Free rotations are rebuilt from float parameters, so they are checked for orthonormality
    // with a small tolerance.
    const Mat3F64 rtr = r->poses[i].rotation.transpose() * r->poses[i].rotation;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(rtr(a, b), a == b ? 1.0 : 0.0, 1e-6);
  }
  for (std::size_t j = 0; j < 40; ++j) EXPECT_LT((r->points[j] - s.points[j]).norm(), 1e-3) << j;
}

TEST(BundleAdjust, RobustLossKindsAndScales) {
  Scene s = ring_scene(4, 20, 2);
  // With 20 points per camera, index 45 is camera 2, point 5, so the outlier pulls on a pose that
  // is free to move.
  s.obs[45].u += 80.0f;  // one gross outlier
  const auto [poses, points] = perturbed(s, 2, 0.01, 0.05, 0.02);
  const auto run = [&](std::uint8_t kind, float scale_sq) {
    BaConfig c = config(30);
    c.robust_kind = kind;
    c.robust_scale_sq = scale_sq;
    auto r = bundle_adjust(poses, points, s.obs, s.camera, c);
    EXPECT_TRUE(r);
    return *r;
  };
  // Equal iteration counts, cost bits, poses and points show that two settings led to the same
  // computation, not merely to similar answers.
  const auto identical = [](const BaResult& a, const BaResult& b) {
    if (a.iterations != b.iterations || std::memcmp(&a.final_cost, &b.final_cost, sizeof(float)) != 0) return false;
    for (std::size_t i = 0; i < a.poses.size(); ++i)
      if (!same_bits(a.poses[i], b.poses[i])) return false;
    for (std::size_t j = 0; j < a.points.size(); ++j)
      if (!same_bits(a.points[j], b.points[j])) return false;
    return true;
  };
  const auto plain = run(0, 4.0f);
  EXPECT_TRUE(identical(run(1, 0.0f), plain));    // no scale: no loss whatever the kind
  EXPECT_TRUE(identical(run(2, -1.0f), plain));
  EXPECT_TRUE(identical(run(1, std::numeric_limits<float>::infinity()), plain));
  EXPECT_TRUE(identical(run(3, 4.0f), run(2, 4.0f)));  // tukey is handled as Cauchy
  EXPECT_TRUE(identical(run(9, 4.0f), run(1, 4.0f)));  // unknown kinds as Huber
  // The robust losses keep the outlier from dragging the poses.
  const auto pose_err = [&](const BaResult& r) {
    double e = 0;
    for (std::size_t i = 2; i < 4; ++i) e = std::max(e, (r.poses[i].translation - s.poses[i].translation).norm());
    return e;
  };
  EXPECT_LT(pose_err(run(1, 4.0f)), pose_err(plain) / 2.0);
  EXPECT_LT(pose_err(run(2, 4.0f)), pose_err(plain) / 2.0);
}

// Frozen result bits of a run with thirty points (so their names sort
// otherwise than their numbers), a Huber loss and an outlier: any change to
// the variable order, the assembly or the iteration shows here.
TEST(BundleAdjust, PinnedResultOfARobustRing) {
  Scene s = ring_scene(6, 30, 1);
  // With 30 points per camera, index 70 is camera 2, point 10. Among the names, "pt_10" sorts
  // before "pt_2".
  s.obs[70].v -= 40.0f;
  const auto [poses, points] = perturbed(s, 1, 0.03, 0.2, 0.1);
  BaConfig c = config(20);
  c.robust_kind = 1;
  c.robust_scale_sq = 4.0f;
  const auto r = bundle_adjust(poses, points, s.obs, s.camera, c);
  ASSERT_TRUE(r) << r.error().message();
  // The hash runs over the raw bytes, poses first and then points, so a change in the last bit of
  // a value or in this order alters it.
  core::SipHash<1, 3> h;
  for (const Pose3d& p : r->poses) h.write({reinterpret_cast<const std::uint8_t*>(&p), sizeof(Pose3d)});
  for (const Vec3F64& p : r->points) h.write({reinterpret_cast<const std::uint8_t*>(&p), sizeof(Vec3F64)});
  EXPECT_EQ(r->iterations, 5u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r->final_cost), 0x431a6bf9u) << std::hexfloat << r->final_cost;
  EXPECT_EQ(h.finish(), 0x87511e03cbfea9dcu) << std::hex << h.finish();
}

TEST(BundleAdjust, OutOfRangeObservationsAndFixedPosesLeaveInputsUntouched) {
  Scene s = ring_scene(4, 10, 0);
  // Pose 3 and point 9 only seen by observations out of range or fully fixed.
  std::vector<BaObservation> obs;
  for (auto o : s.obs) {
    if (o.point_idx == 9) continue;
    // Pose 3 still has usable observations that help to place the points, but none of them lets it
    // move.
    if (o.pose_idx == 3) o.pose_fixed = true;
    obs.push_back(o);
  }
  // The bad pose index discards the whole observation, so point 9, whose own index is valid, is
  // not freed by it.
  BaObservation beyond = s.obs[0];
  beyond.pose_idx = 4;  // == number of poses
  beyond.point_idx = 9;
  obs.push_back(beyond);
  // Index 9 is camera 0, point 9. With both ends fixed it frees nothing and adds no factor.
  BaObservation both_fixed = s.obs[9];
  both_fixed.pose_fixed = both_fixed.point_fixed = true;
  obs.push_back(both_fixed);
  for (auto& o : obs)
    if (o.pose_idx == 0) o.pose_fixed = true;
  // Pose 3 and point 9 start away from the truth, so getting them back unchanged shows that they
  // were left alone and not solved for.
  const auto [poses, points] = perturbed(s, 1, 0.01, 0.05, 0.02);
  const auto r = bundle_adjust(poses, points, obs, s.camera, config(20));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(same_bits(r->poses[0], poses[0]));
  EXPECT_TRUE(same_bits(r->poses[3], poses[3]));
  EXPECT_TRUE(same_bits(r->points[9], points[9]));
  EXPECT_FALSE(same_bits(r->poses[1], poses[1]));
}

TEST(BundleAdjust, FixedObservationOfAMovingPoseSeesTheInitialPose) {
  const Scene s = ring_scene(2, 12, 0);
  // Pose 1 starts away from the truth; fixed points 0..10 pull it back, while
  // point 11 is free and seen only through observations that fix pose 1.
  auto [poses, points] = perturbed(s, 1, 0.03, 0.2, 0.0);
  // A single view gives 2 residuals for 3 coordinates, so the position of point 11 is not
  // determined; the checks below compare pixels instead.
  points[11] = points[11] + Vec3F64{0.1, -0.1, 0.05};
  std::vector<BaObservation> obs;
  for (auto o : s.obs) {
    if (o.pose_idx == 0) continue;
    if (o.point_idx == 11) {
      o.pose_fixed = true;
    } else {
      // Eleven fixed points at their true positions give 22 residuals for the 6 unknowns of pose
      // 1, enough to bring it back.
      o.point_fixed = true;
    }
    obs.push_back(o);
  }
  const auto r = bundle_adjust(poses, points, obs, s.camera, config(50));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(rotation_error(r->poses[1], s.poses[1]), 1e-4);
  const auto project = [&](const Pose3d& p, const Vec3F64& x) {
    const Vec3F64 pc = p.rotation * x + p.translation;
    return std::pair{kFx * pc.x / pc.z + kCx, kFy * pc.y / pc.z + kCy};
  };
  // Points run in order within a camera's block, so the last observation kept is the one of point
  // 11 by camera 1.
  const BaObservation& seen = obs.back();
  ASSERT_EQ(seen.point_idx, 11u);
  const auto at_start = project(poses[1], r->points[11]);
  EXPECT_NEAR(at_start.first, seen.u, 0.05);
  EXPECT_NEAR(at_start.second, seen.v, 0.05);
  // The point was fitted to the starting pose held in its factor, so seen from the refined pose it
  // must miss the pixel clearly.
  const auto at_end = project(r->poses[1], r->points[11]);
  EXPECT_GT(std::hypot(at_end.first - seen.u, at_end.second - seen.v), 5.0);
}

TEST(BundleAdjust, ZeroIterationsPassesFreeValuesThroughSinglePrecision) {
  const Scene s = ring_scene(3, 5, 1);
  const auto [poses, points] = perturbed(s, 1, 0.01, 0.05, 0.02);
  // With no iteration the only change to free values is the trip from double to float and back,
  // while the fixed pose 0 skips even that.
  const auto r = bundle_adjust(poses, points, s.obs, s.camera, config(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_FALSE(r->converged);
  EXPECT_TRUE(same_bits(r->poses[0], poses[0]));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(same_bits(r->poses[i], pose_from_params(pose_params(poses[i]))));
  for (std::size_t j = 0; j < 5; ++j) {
    const Vec3F64 f{through_f32(points[j].x), through_f32(points[j].y), through_f32(points[j].z)};
    EXPECT_TRUE(same_bits(r->points[j], f)) << j;
  }
}

TEST(BundleAdjust, NothingFreeFailsInTheOptimiser) {
  Scene s = ring_scene(2, 3, 2);
  // With both ends of every observation fixed, no variable or factor is added. Setup still
  // succeeds and the error comes from the optimiser, just as it does for the empty input below.
  for (auto& o : s.obs) o.point_fixed = true;
  const auto r = bundle_adjust(s.poses, s.points, s.obs, s.camera, config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Optimization error: Numerical instability: No variables in problem");
  const auto empty = bundle_adjust({}, {}, {}, s.camera, config());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Optimization error: Numerical instability: No variables in problem");
}

}  // namespace
}  // namespace mivra::g3d
