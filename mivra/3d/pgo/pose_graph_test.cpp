/*
 * Exercises the relative-pose factor, the pose-graph solver and the guard on dense system size,
 * using synthetic cameras placed on a ring. Helpers build poses and measurements in double
 * precision, and edge narrows each measurement to the single precision that the solver takes.
 * Factor tests compare residuals and Jacobians with motions composed separately; solver tests
 * disturb the start or the measurements and inspect the poses returned. Exact byte comparison
 * serves where a pose must stay untouched or two runs must agree, and tolerances serve where the
 * solver has to converge. The random generators have constant seeds, so a run can be repeated.
 */
#include "mivra/3d/pgo/pose_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <random>

#include "mivra/3d/pose/pose_params.hpp"
#include "mivra/core/siphash.hpp"

namespace mivra::g3d {
namespace {

using algebra::Mat3F64;
using algebra::SE3F32;
using algebra::Vec3F64;

// Rotation of a rotation vector (Rodrigues), in f64.
Mat3F64 rodrigues(Vec3F64 w) {
  // The length of w is the angle and its direction the axis. A zero vector has no direction, so it
  // returns early instead of dividing by zero.
  const double th = w.norm();
  if (th == 0.0) return Mat3F64::identity();
  const Vec3F64 k = w * (1.0 / th);
  const Mat3F64 kx = algebra::skew<Mat3F64>(k);
  // For a quarter turn about z, applied to the x axis: x + y - x = y, the three terms being the
  // identity, the sine part and the squared part.
  return Mat3F64::identity() + kx * std::sin(th) + (kx * kx) * (1.0 - std::cos(th));
}

Pose3d compose(const Pose3d& a, const Pose3d& b) {  // a * b
  return {a.rotation * b.rotation, a.rotation * b.translation + a.translation};
}

Pose3d inverse(const Pose3d& a) {
  // The transpose inverts the rotation only while the matrix is orthonormal, which products of
  // rodrigues results are up to rounding.
  const Mat3F64 rt = a.rotation.transpose();
  return {rt, -(rt * a.translation)};
}

// Rotation angle (rad) and translation distance between two poses.
std::pair<double, double> pose_error(const Pose3d& a, const Pose3d& b) {
  // |Ra - Rb|_F / sqrt 2 (unlike the arc cosine of the trace, accurate for
  // tiny angles).
  double s = 0.0;
  // The value is 2 sin(angle / 2), close to the angle while that is small: 0.1 rad gives about
  // 0.09996. At half a turn it reaches 2 rather than pi, so large errors are understated.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += (a.rotation(i, j) - b.rotation(i, j)) * (a.rotation(i, j) - b.rotation(i, j));
  return {std::sqrt(s / 2.0), (a.translation - b.translation).norm()};
}

SE3F32 se3(const Pose3d& p) { return se3_from_f64(p.rotation, p.translation); }

// z is the motion from pose a to pose b; swapping the indices without inverting z would describe a
// different constraint.
PgoEdge edge(std::size_t a, std::size_t b, const Pose3d& z, float w = 1.0f) { return {se3(z), a, b, w}; }

// Ground truth: n cameras on a circle of radius 5, each looking at the centre.
std::vector<Pose3d> ring(std::size_t n) {
  std::vector<Pose3d> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
    const Mat3F64 r = rodrigues({0.0, -a, 0.0});
    const Vec3F64 c{5.0 * std::sin(a), 0.3 * std::sin(3.0 * a), -5.0 * std::cos(a)};
    // c is the camera centre in world coordinates. The stored translation is -R c, so that the
    // world-to-camera pose sends the centre to the origin.
    out.push_back({r, -(r * c)});
  }
  return out;
}

// This is the same T_b * T_a^-1 that RelPoseFactor::residual forms, so an edge built from it has a
// zero residual at those two poses, up to rounding.
Pose3d relative(const Pose3d& a, const Pose3d& b) { return compose(b, inverse(a)); }

TEST(RelPoseFactor, ShapesAndSliceCounts) {
  const auto block = pose_params(ring(4)[1]);
  const SE3F32 z = SE3F32::identity();
  struct Case {
    bool a_var, b_var;
    std::size_t nv;
  } cases[] = {{true, true, 2}, {true, false, 1}, {false, true, 1}, {false, false, 0}};
  const std::span<const float> s(block);
  const std::vector<std::span<const float>> one{s}, two{s, s};
  for (const auto& c : cases) {
    const RelPoseFactor f(c.a_var ? std::nullopt : std::optional(block), c.b_var ? std::nullopt : std::optional(block),
                          z, 1.0f);
    EXPECT_EQ(f.num_variables(), c.nv);
    EXPECT_EQ(f.total_local_dim(), 6 * c.nv);
    EXPECT_EQ(f.residual_dim(), 6u);
    EXPECT_EQ(f.variable_local_dim(0), 6u);
    // Index 5 exceeds the variable count of all four shapes; the local dimension is expected to be
    // 6 whatever index is passed.
    EXPECT_EQ(f.variable_local_dim(5), 6u);
    EXPECT_EQ(f.get_loss(), nullptr);
    if (c.nv == 0) {
      // Zero slices match the zero variables here, yet the call must fail, and the message asks
      // for at least one variable.
      const auto r = f.linearize({}, true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Dimension mismatch: expected 1, got 0");
      continue;
    }
    const auto& right = c.nv == 1 ? one : two;
    // Each shape is given the slice list of the other count, so both too many and too few slices
    // are covered.
    const auto& wrong = c.nv == 1 ? two : one;
    const auto bad = f.linearize(wrong, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Dimension mismatch: expected " + std::to_string(c.nv) + ", got " + std::to_string(wrong.size()));
    for (bool jac : {false, true}) {
      const auto r = f.linearize(right, jac);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->residuals.size(), 6u);
      EXPECT_EQ(r->jacobian_cols, 6 * c.nv);
      EXPECT_EQ(r->jacobian.has_value(), jac);
      if (jac) {
        // Six residual rows times 6 * nv columns: 36 entries for one variable end, 72 for two.
        EXPECT_EQ(r->jacobian->size(), 36 * c.nv);
      }
    }
  }
}

TEST(RelPoseFactor, ResidualIsWeightedLogOfTheErrorMotion) {
  const auto poses = ring(6);
  const Pose3d z = relative(poses[1], poses[2]);
  // A consistent measurement gives a zero residual.
  const RelPoseFactor exact(std::nullopt, std::nullopt, se3(z), 3.0f);
  const auto r0 = exact.residual(se3(poses[1]), se3(poses[2]));
  for (float v : r0) EXPECT_NEAR(v, 0.0f, 1e-5f);
  // A measurement off by a known motion D (Z = C * D^-1, so Z^-1 C = D ... up
  // to conjugation): the residual is weight * log(Z^-1 T_b T_a^-1).
  const Pose3d d{rodrigues({0.01, -0.02, 0.03}), {0.05, 0.0, -0.04}};
  const Pose3d z_off = compose(z, inverse(d));
  // The negative weight shows that the sign reaches the residual instead of being lost in a square
  // or an absolute value.
  const RelPoseFactor off(std::nullopt, std::nullopt, se3(z_off), -2.0f);
  const auto r = off.residual(se3(poses[1]), se3(poses[2]));
  const auto expect = se3(compose(inverse(z_off), relative(poses[1], poses[2]))).log();
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(r[k], -2.0f * expect[k], 2e-5f) << k;
  // The true relative motion equals z, so (z * d^-1)^-1 * z = d * z^-1 * z = d. The residual must
  // therefore be the log of d itself, times -2.
  const auto dlog = se3(d).log();
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(r[k], -2.0f * dlog[k], 2e-4f) << k;
}

TEST(RelPoseFactor, JacobianPredictsTheResidualOfSmallSteps) {
  const auto poses = ring(8);
  // The offset keeps the residual away from zero, so the Jacobian is checked where the error
  // motion is not the identity.
  const Pose3d noise{rodrigues({0.05, 0.02, -0.03}), {0.1, -0.2, 0.05}};
  const Pose3d z = compose(relative(poses[2], poses[3]), noise);
  const auto ba = pose_params(poses[2]), bb = pose_params(poses[3]);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.01f, 0.01f);
  for (int shape = 0; shape < 3; ++shape) {
    // Shape 0 leaves both ends variable, shape 1 only a, and shape 2 only b.
    const bool a_var = shape != 2, b_var = shape != 1;
    const RelPoseFactor f(a_var ? std::nullopt : std::optional(ba), b_var ? std::nullopt : std::optional(bb), se3(z),
                          1.5f);
    std::vector<std::span<const float>> slices;
    if (a_var) slices.push_back(ba);
    if (b_var) slices.push_back(bb);
    const auto lin = f.linearize(slices, true);
    ASSERT_TRUE(lin);
    const std::size_t cols = lin->jacobian_cols;
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<float> delta(cols);
      for (float& v : delta) v = u(rng);
      SE3F32 ta = se3(poses[2]), tb = se3(poses[3]);
      std::size_t at = 0;
      // The delta is laid out like the Jacobian columns, a's six first. The offset moves on only
      // when a is variable, so b's part starts at 0 or 6.
      if (a_var) ta = ta.retract(std::span<const float>(delta).subspan(at, 6)), at += 6;
      if (b_var) tb = tb.retract(std::span<const float>(delta).subspan(at, 6));
      const auto moved = f.residual(ta, tb);
      for (std::size_t row = 0; row < 6; ++row) {
        float pred = lin->residuals[row];
        for (std::size_t c = 0; c < cols; ++c) pred += (*lin->jacobian)[row * cols + c] * delta[c];
        // A linear prediction misses the second-order terms of steps up to 0.01 per component,
        // hence a wider tolerance than for the residuals themselves.
        EXPECT_NEAR(pred, moved[row], 2e-3f) << "shape " << shape << " row " << row;
      }
    }
  }
}

TEST(PoseGraph, InputErrorsAndTheirTexts) {
  const auto poses = ring(3);
  const std::vector<PgoEdge> edges{edge(0, 1, relative(poses[0], poses[1]))};
  const std::vector<std::size_t> fixed{0};
  const std::vector<PgoEdge> dangling_only{edge(2, 9, poses[0])};
  // With three poses, index 9 is out of range while index 2 is valid.
  struct Case {
    std::span<const Pose3d> poses;
    std::span<const PgoEdge> edges;
    std::vector<std::size_t> fixed;
    std::string text;
  } cases[] = {
      {{}, {}, {}, "Invalid input: empty poses"},
      {{}, edges, {}, "Invalid input: empty poses"},
      {poses, {}, {}, "Invalid input: empty edges"},
      {poses, edges, {0, 1}, "Optimizer error: Numerical instability: No variables in problem"},
      // Pose 2 is movable through an edge whose other end is out of range, but
      // no edge is usable.
      {poses, dangling_only, {}, "Optimizer error: Numerical instability: No factors in problem"},
  };
  // The first case passes both lists empty, which pins that poses are checked before edges. Fixing
  // poses 0 and 1 leaves the only edge without a movable end, so the failure comes from the solver
  // and not from the input checks.
  for (const auto& c : cases) {
    const auto r = pose_graph_optimize(c.poses, c.edges, c.fixed, PgoConfig{});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(PoseGraph, ConsistentPairStaysPut) {
  const auto poses = ring(2);
  const std::vector<PgoEdge> edges{edge(0, 1, relative(poses[0], poses[1]))};
  const std::vector<std::size_t> fixed{0};
  const auto r = pose_graph_optimize(poses, edges, fixed, PgoConfig{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->converged);
  ASSERT_EQ(r->poses.size(), 2u);
  // The fixed pose is copied from the input and must match in every byte. Pose 1 is a variable
  // stored in single precision, so it is compared with tolerances.
  EXPECT_EQ(std::memcmp(&r->poses[0], &poses[0], sizeof(Pose3d)), 0);
  const auto [dr, dt] = pose_error(r->poses[1], poses[1]);
  EXPECT_LT(dr, 1e-5);
  EXPECT_LT(dt, 1e-5);
}

TEST(PoseGraph, DisagreeingEdgeMovesOnlyTheFreePose) {
  const auto poses = ring(3);
  const Pose3d z{rodrigues({0.0, 0.1, 0.0}), {0.3, 0.0, 0.0}};
  const std::vector<PgoEdge> edges{edge(0, 1, z)};
  // Index 17 lies beyond the three poses and serves the comparison with fixed_plain below.
  const std::vector<std::size_t> fixed{0, 17};
  const auto r = pose_graph_optimize(poses, edges, fixed, PgoConfig{});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::memcmp(&r->poses[0], &poses[0], sizeof(Pose3d)), 0);
  EXPECT_EQ(std::memcmp(&r->poses[2], &poses[2], sizeof(Pose3d)), 0);  // on no edge
  // One free pose and one edge can agree exactly, so the optimum is T_1 = z * T_0 wherever pose 1
  // started.
  const auto [dr, dt] = pose_error(r->poses[1], compose(z, poses[0]));
  EXPECT_LT(dr, 1e-5);
  EXPECT_LT(dt, 1e-4);
  // A fixed index beyond the poses changes nothing.
  const std::vector<std::size_t> fixed_plain{0};
  const auto same = pose_graph_optimize(poses, edges, fixed_plain, PgoConfig{});
  ASSERT_TRUE(same);
  EXPECT_EQ(std::memcmp(same->poses.data(), r->poses.data(), 3 * sizeof(Pose3d)), 0);
  EXPECT_EQ(same->iterations, r->iterations);
}

TEST(PoseGraph, WeightSignDoesNotMatterAndZeroWeightContributesNothing) {
  const auto poses = ring(3);
  const Pose3d z1{rodrigues({0.0, 0.1, 0.0}), {0.3, 0.0, 0.0}};
  const Pose3d z2{rodrigues({0.1, 0.0, 0.0}), {0.0, 0.2, 0.0}};
  const std::vector<std::size_t> fixed{0};
  // Both edges join the same two poses but ask for different motions, so the weights decide where
  // pose 1 settles.
  const auto run = [&](float w1, float w2) {
    const std::vector<PgoEdge> edges{edge(0, 1, z1, w1), edge(0, 1, z2, w2)};
    auto r = pose_graph_optimize(poses, edges, fixed, PgoConfig{});
    EXPECT_TRUE(r);
    return *r;
  };
  // Negating a weight negates the residual and the Jacobian together. Their products keep the same
  // bits, which is why exact equality can be demanded.
  const auto pos = run(2.0f, 0.5f), neg = run(-2.0f, -0.5f);
  EXPECT_EQ(std::memcmp(&pos.poses[1], &neg.poses[1], sizeof(Pose3d)), 0);
  // A zero weight makes the second residual zero for whatever pose is tried, so z1 alone
  // determines the answer.
  const auto zero = run(1.0f, 0.0f);
  const auto [dr, dt] = pose_error(zero.poses[1], compose(z1, poses[0]));
  EXPECT_LT(dr, 1e-5);
  EXPECT_LT(dt, 1e-4);
}

TEST(PoseGraph, SkippedEdgeStillMakesItsValidEndAVariable) {
  const auto poses = ring(3);
  // The edge to index 7 yields no factor. The second edge supplies the one factor without which
  // the solver would report an error.
  const std::vector<PgoEdge> edges{edge(0, 7, poses[1]), edge(1, 2, relative(poses[1], poses[2]))};
  const std::vector<std::size_t> fixed{1};
  const auto r = pose_graph_optimize(poses, edges, fixed, PgoConfig{});
  ASSERT_TRUE(r) << r.error().message();
  // Pose 0 has no factor: it comes back through the single-precision round trip.
  const Pose3d round_trip = pose_from_params(pose_params(poses[0]));
  EXPECT_EQ(std::memcmp(&r->poses[0], &round_trip, sizeof(Pose3d)), 0);
  EXPECT_EQ(std::memcmp(&r->poses[1], &poses[1], sizeof(Pose3d)), 0);
}

TEST(PoseGraph, LoopWithDriftIsClosed) {
  constexpr std::size_t n = 24;
  const auto truth = ring(n);
  std::mt19937 rng(11);
  // The drift deviates 20 times as much in rotation and 25 times as much in translation as the
  // measurement noise.
  std::normal_distribution<double> rot(0.0, 0.001), tr(0.0, 0.002), drift_rot(0.0, 0.02), drift_tr(0.0, 0.05);
  // Nearly exact odometry between neighbours and a loop closure; the start
  // chains a much worse odometry, so its error grows along the loop.
  std::vector<PgoEdge> edges;
  std::vector<Pose3d> start{truth[0]};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Pose3d rel = relative(truth[i], truth[i + 1]);
    const Pose3d noise{rodrigues({rot(rng), rot(rng), rot(rng)}), {tr(rng), tr(rng), tr(rng)}};
    edges.push_back(edge(i, i + 1, compose(noise, rel)));
    const Pose3d drift{rodrigues({drift_rot(rng), drift_rot(rng), drift_rot(rng)}),
                       {drift_tr(rng), drift_tr(rng), drift_tr(rng)}};
    // Each start pose is chained from the previous start pose, not from the truth, so it inherits
    // the drift of all steps before it.
    start.push_back(compose(compose(drift, rel), start.back()));
  }
  // This edge ties the last camera to the first, which is fixed, so the error gathered along the
  // chain can be spread over the loop.
  edges.push_back(edge(n - 1, 0, relative(truth[n - 1], truth[0])));
  const std::vector<std::size_t> fixed{0};
  const auto worst = [&](const std::vector<Pose3d>& p) {
    std::pair<double, double> w{0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      const auto e = pose_error(p[i], truth[i]);
      // The rotation and translation maxima are taken separately and may come from different
      // poses.
      w = {std::max(w.first, e.first), std::max(w.second, e.second)};
    }
    return w;
  };
  const auto before = worst(start);
  const auto r = pose_graph_optimize(start, edges, fixed, PgoConfig{});
  ASSERT_TRUE(r) << r->iterations;
  EXPECT_TRUE(r->converged);
  EXPECT_GT(r->iterations, 0u);
  const auto after = worst(r->poses);
  // These two bounds confirm that the start was really bad; without them the limits below could
  // pass with little work done.
  EXPECT_GT(before.first, 0.1);
  EXPECT_GT(before.second, 1.0);
  EXPECT_LT(after.first, 0.01);
  EXPECT_LT(after.second, 0.05) << after.first;
  for (const auto& p : r->poses) {  // orthonormal rotations
    const Mat3F64 rtr = p.rotation.transpose() * p.rotation;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(rtr(i, j), i == j ? 1.0 : 0.0, 1e-6);
  }
}

// Frozen result bits of a drifting loop of fourteen poses (names pose_10 to
// pose_13 sort before pose_2) with two poses fixed: any change to the
// variable order, the assembly or the iteration shows here.
TEST(PoseGraph, PinnedResultOfADriftingLoop) {
  constexpr std::size_t n = 14;
  const auto truth = ring(n);
  std::mt19937 rng(23);
  std::normal_distribution<double> noise(0.0, 0.002), drift(0.0, 0.03);
  std::vector<PgoEdge> edges;
  std::vector<Pose3d> start{truth[0]};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Pose3d rel = relative(truth[i], truth[i + 1]);
    // Braced lists are evaluated left to right, so the draws from rng have a defined order. The
    // frozen hash below depends on it.
    const Pose3d z{rodrigues({noise(rng), noise(rng), noise(rng)}), {noise(rng), noise(rng), noise(rng)}};
    // Steps 0, 4, 8 and 12 get weight 2, so a change in how weights enter the assembly alters the
    // result.
    edges.push_back(edge(i, i + 1, compose(z, rel), i % 4 == 0 ? 2.0f : 1.0f));
    const Pose3d d{rodrigues({drift(rng), drift(rng), drift(rng)}), {drift(rng), drift(rng), drift(rng)}};
    start.push_back(compose(compose(d, rel), start.back()));
  }
  edges.push_back(edge(n - 1, 0, relative(truth[n - 1], truth[0])));
  // A chord across the loop couples poses that are not neighbours, beyond the chain and its
  // closure.
  edges.push_back(edge(3, 11, relative(truth[3], truth[11]), 0.5f));
  // Pose 7 is held at its drifted start and not at the truth, so the result need not approach the
  // ring; the test compares bits instead of errors.
  const std::vector<std::size_t> fixed{0, 7};
  PgoConfig config;
  config.max_iterations = 25;
  const auto r = pose_graph_optimize(start, edges, fixed, config);
  ASSERT_TRUE(r) << r.error().message();
  core::SipHash<1, 3> h;
  // The object bytes are hashed directly, so even a difference between -0.0 and +0.0, or in the
  // last bit of one coordinate, changes the value.
  for (const Pose3d& p : r->poses) h.write({reinterpret_cast<const std::uint8_t*>(&p), sizeof(Pose3d)});
  EXPECT_EQ(r->iterations, 4u);
  EXPECT_EQ(h.finish(), 0xf1a52c6679cd1cdfu) << std::hex << h.finish();
}

TEST(PoseGraph, ZeroIterationsReturnsTheSinglePrecisionRoundTrip) {
  const auto poses = ring(3);
  // The measurement disagrees with the true motion from pose 0 to pose 1, so a step taken despite
  // the limit of zero would show in the bytes.
  const std::vector<PgoEdge> edges{edge(0, 1, poses[2])};
  const std::vector<std::size_t> fixed{0};
  PgoConfig config;
  config.max_iterations = 0;
  const auto r = pose_graph_optimize(poses, edges, fixed, config);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_FALSE(r->converged);
  // Pose 1 is still a variable, so it passes through the parameter block and back even though no
  // iteration runs. Pose 2 is on no edge and skips that trip.
  const Pose3d round_trip = pose_from_params(pose_params(poses[1]));
  EXPECT_EQ(std::memcmp(&r->poses[1], &round_trip, sizeof(Pose3d)), 0);
  EXPECT_EQ(std::memcmp(&r->poses[2], &poses[2], sizeof(Pose3d)), 0);
}

TEST(DenseSystemGuard, RefusesSystemsNoAllocationCanHold) {
  EXPECT_NO_THROW(require_dense_system_fits(0));
  // 1200 unknowns correspond to 200 movable poses.
  EXPECT_NO_THROW(require_dense_system_fits(1200));
  // The byte count 2^64 is one more than a 64-bit size can hold, so an unchecked product would
  // wrap to 0 and look small.
  EXPECT_THROW(require_dense_system_fits(std::size_t{1} << 31), std::bad_alloc);  // 2^64 bytes
  EXPECT_THROW(require_dense_system_fits(std::size_t{1} << 32), std::bad_alloc);
  // The largest size stands for an unknown count that has saturated, as the product in
  // pose_graph_optimize can.
  EXPECT_THROW(require_dense_system_fits(SIZE_MAX), std::bad_alloc);
}

}  // namespace
}  // namespace mivra::g3d
