#include "mivra/3d/ba/schur_system.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>

#include "mivra/core/internal.hpp"

namespace mivra::g3d::ba_schur {
namespace {

// The free variables as the driver chooses them.
SchurProblem make_problem(std::span<const BaObservation> obs, std::size_t npose, std::size_t npt,
                          std::span<const BaMotionPrior> motion = {}) {
  SchurProblem pb;
  pb.observations = obs;
  pb.motion_priors = motion;
  pb.npose = npose;
  pb.npt = npt;
  choose_free_variables(pb);
  return pb;
}

SchurState identity_state(std::size_t npose, std::vector<Vec3F64> points) {
  SchurState st;
  st.poses.assign(npose, SE3F32::identity());
  st.points = std::move(points);
  st.camera = SchurCamera{400, 400, 0, 0, 0, false};
  st.depth_scales.assign(npose, 1.0f);
  return st;
}

TEST(SchurNormalEquations, DampingScalesEachDiagonalByItsClampedValue) {
  // One free camera seeing a fixed point on its axis: the Jacobian columns of
  // tz and the rotation about z are zero, so those diagonals are 0.
  BaObservation o;
  o.u = 1.0f;
  o.point_fixed = true;
  const std::vector<BaObservation> obs{o};
  const SchurProblem pb = make_problem(obs, 1, 1);
  const SchurState st = identity_state(1, {{0, 0, 4}});
  ReducedSystem plain, damped;
  NormalEquations ne(pb);
  ne.linearize(pb, st);
  ne.invert_points();
  ne.assemble(pb, plain, nullptr);
  const float lambda = 0.5f;
  ne.damp(lambda);
  ne.assemble(pb, damped, nullptr);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) {
      const float d = static_cast<float>(plain.dense[i * 6 + k]);
      const double expected = i == k ? double(d + lambda * std::fmin(std::fmax(d, 1e-6f), 1e24f)) : double(d);
      EXPECT_EQ(damped.dense[i * 6 + k], expected) << i << "," << k;
    }
  }
  EXPECT_EQ(plain.dense[2 * 6 + 2], 0.0);
  EXPECT_EQ(damped.dense[2 * 6 + 2], double(lambda * 1e-6f));
  EXPECT_EQ(plain.dense[0], double((400.0f / 4.0f) * (400.0f / 4.0f)));
}

TEST(SchurNormalEquations, SingularPointBlockFreezesThePoint) {
  // A single observation of a point on the axis, no damping: the point block
  // is singular, so the point neither enters S nor moves.
  BaObservation o;
  o.u = 3.0f;
  o.v = -2.0f;
  const std::vector<BaObservation> obs{o};
  const SchurProblem pb = make_problem(obs, 1, 1);
  const SchurState st = identity_state(1, {{0, 0, 4}});
  for (float lambda : {0.0f, 1e-3f}) {
    NormalEquations ne(pb);
    ne.linearize(pb, st);
    ReducedSystem undamped_s;
    ne.damp(lambda);
    ne.invert_points();
    ReducedSystem sys;
    ne.assemble(pb, sys, nullptr);
    std::vector<std::array<float, 3>> dp;
    ne.back_substitute(std::vector<double>(6, 0.01), {0, 0}, dp);
    ASSERT_EQ(dp.size(), 1u);
    if (lambda == 0.0f) {
      EXPECT_EQ(dp[0], (std::array<float, 3>{0, 0, 0}));
      // S is the camera block alone: (tx, tx) = (fx/Z)^2.
      EXPECT_EQ(sys.dense[0], double(100.0f * 100.0f));
    } else {
      EXPECT_NE(dp[0], (std::array<float, 3>{0, 0, 0}));
      EXPECT_LT(sys.dense[0], double(100.0f * 100.0f));  // the point's Schur term
    }
  }
}

// A small random problem with fixed and free poses and points, depth terms
// and motion priors, for comparing the dense and block-sparse assembly.
struct RandomProblem {
  std::vector<BaObservation> obs;
  std::vector<BaMotionPrior> motion;
  SchurState st;
  std::size_t npose = 5, npt = 12;
};

RandomProblem random_problem() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  RandomProblem rp;
  rp.st.camera = SchurCamera{300, 310, 5, -3, 0.02f, true};
  for (std::size_t i = 0; i < rp.npose; ++i) {
    rp.st.poses.push_back(SE3F32::identity().retract(
        std::array<float, 6>{uni(rng), uni(rng), 0.3f * uni(rng), 0.1f * uni(rng), 0.1f * uni(rng), 0.1f * uni(rng)}));
  }
  for (std::size_t j = 0; j < rp.npt; ++j) rp.st.points.push_back({uni(rng), uni(rng), 5.0 + uni(rng)});
  rp.st.depth_scales.assign(rp.npose, 1.0f);
  for (std::size_t i = 0; i < rp.npose; ++i) {
    for (std::size_t j = 0; j < rp.npt; ++j) {
      if ((i + j) % 3 == 0) continue;
      BaObservation o;
      o.pose_idx = i;
      o.point_idx = j;
      o.u = 20.0f * uni(rng);
      o.v = 20.0f * uni(rng);
      o.pose_fixed = i == 0;
      o.point_fixed = j == 1;
      if (j % 4 == 0) o.depth = 5.0f + uni(rng);
      rp.obs.push_back(o);
    }
  }
  rp.motion = {{1, 2, 3, 0.5f, 0.1f, 0.05f}, {0, 3, 4, 0.4f, 0.2f, 0.1f}, {0, 0, 0, 0.5f, 0.1f, 0.1f}};
  return rp;
}

TEST(SchurNormalEquations, DenseAndBlockSparseAssemblyAgree) {
  RandomProblem rp = random_problem();
  for (std::size_t nb : {0, 1, 2}) {
    SCOPED_TRACE(nb);
    SchurProblem pb = make_problem(rp.obs, rp.npose, rp.npt, rp.motion);
    pb.refine_focal = nb >= 1;
    pb.refine_k1 = nb == 2;
    pb.nb = nb;
    pb.fx0 = 300;
    pb.fy0 = 310;
    pb.robust = RobustKernel::from_config(1, 25.0f);
    pb.depth_robust = pb.robust;
    ASSERT_EQ(pb.nc, 4u);
    NormalEquations ne(pb);
    ne.linearize(pb, rp.st);
    ne.damp(1e-2f);
    ne.invert_points();
    ReducedSystem dense, sparse;
    ne.assemble(pb, dense, nullptr);
    BlockAccum accum = ne.build_pattern(pb);
    ne.assemble(pb, sparse, &accum);
    const std::size_t n = 6 * pb.nc;
    EXPECT_EQ(dense.g, sparse.g);
    EXPECT_EQ(dense.e, sparse.e);
    EXPECT_EQ(dense.c, sparse.c);
    EXPECT_EQ(dense.gb, sparse.gb);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        const BlockAccum::Block* ab = accum.find(i / 6, k / 6);
        const BlockAccum::Block* ba = accum.find(k / 6, i / 6);
        const double mean = ab ? 0.5 * ((*ab)[6 * (i % 6) + k % 6] + (*ba)[6 * (k % 6) + i % 6]) : 0.0;
        EXPECT_EQ(dense.dense[i * n + k], mean) << i << "," << k;
      }
    }
    const auto xd = solve_reduced(dense, nullptr);
    const auto xs = solve_reduced(sparse, &accum);
    ASSERT_TRUE(xd && xs);
    for (std::size_t i = 0; i < xd->data.size(); ++i)
      EXPECT_NEAR(xd->data[i], xs->data[i], 1e-9 * (1 + std::fabs(xd->data[i])));
  }
}

TEST(SchurNormalEquations, MotionPriorOfFixedPosesContributesNothing) {
  RandomProblem rp = random_problem();
  const std::vector<BaMotionPrior> none;
  const std::vector<BaMotionPrior> fixed_only{{0, 0, 0, 0.5f, 0.1f, 0.1f}, {0, 9, 1, 0.5f, 0.1f, 0.1f}};
  ReducedSystem a, b;
  for (auto* pair : {&none, &fixed_only}) {
    SchurProblem pb = make_problem(rp.obs, rp.npose, rp.npt, *pair);
    NormalEquations ne(pb);
    const auto stats = ne.linearize(pb, rp.st);
    ne.damp(1e-3f);
    ne.invert_points();
    ne.assemble(pb, pair == &none ? a : b, nullptr);
    EXPECT_EQ(stats.cost, total_cost(pb, rp.st));
  }
  EXPECT_EQ(a.dense, b.dense);
  EXPECT_EQ(a.g, b.g);
}

TEST(SchurNormalEquations, MotionPriorOutsideTheSparsePatternIsReported) {
  // Two free cameras that share no point; a motion prior couples them.
  std::vector<BaObservation> obs(2);
  obs[1].pose_idx = 1;
  obs[1].point_idx = 1;
  const std::vector<BaMotionPrior> motion{{0, 1, 1, 0.5f, 0.1f, 0.1f}};
  const SchurProblem pb = make_problem(obs, 2, 2, motion);
  SchurState st = identity_state(2, {{0.1, 0, 4}, {0, 0.2, 5}});
  st.poses[1] = SE3F32::identity().retract(std::array<float, 6>{1, 0, 0, 0, 0.1f, 0});
  NormalEquations ne(pb);
  ne.linearize(pb, st);
  ne.damp(1e-3f);
  ne.invert_points();
  // The pattern of the whole problem covers the pair; one built without the
  // prior (a caller that skipped it) does not.
  BlockAccum full = ne.build_pattern(pb);
  EXPECT_NE(full.find(0, 1), nullptr);
  EXPECT_NE(full.find(1, 0), nullptr);
  ReducedSystem sys;
  EXPECT_NO_THROW(ne.assemble(pb, sys, &full));
  SchurProblem no_priors = pb;
  no_priors.motion_priors = {};
  BlockAccum partial = ne.build_pattern(no_priors);
  ASSERT_EQ(partial.find(0, 1), nullptr);
  // A pattern that misses the prior's pair, or a camera's diagonal, is a
  // broken invariant, never a crash.
  try {
    ne.assemble(pb, sys, &partial);
    FAIL() << "assemble accepted a pattern without the prior's pair";
  } catch (const core::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "motion prior couples free cameras 0 and 1, which the sparse pattern does not cover");
  }
  BlockAccum empty(2);
  EXPECT_THROW(ne.assemble(pb, sys, &empty), core::InternalFailure);
}

// The Schur path (elimination, reduced solve, border step, back-substitution)
// gives the Gauss-Newton step of the joint system over cameras, points and
// the border, built here directly from the reprojection Jacobians.
TEST(SchurNormalEquations, StepsMatchTheJointGaussNewtonSolve) {
  // The random problem's reprojections only (the joint system below models no
  // depth or motion terms).
  RandomProblem rp = random_problem();
  std::vector<BaObservation> obs = rp.obs;
  for (BaObservation& o : obs) o.depth.reset();
  // A second observation of a point by the same camera (two entries of one camera).
  obs.push_back(obs[obs.size() - 3]);
  obs.back().u += 5.0f;
  const SchurState& st = rp.st;
  const std::size_t npose = rp.npose, npt = rp.npt;

  for (std::size_t nb : {0, 1, 2}) {
    SCOPED_TRACE(nb);
    SchurProblem pb = make_problem(obs, npose, npt);
    pb.refine_focal = nb >= 1;
    pb.refine_k1 = nb == 2;
    pb.nb = nb;
    pb.fx0 = 300;
    pb.fy0 = 310;
    const std::size_t n = 6 * pb.nc, dim = n + 3 * pb.np + nb;

    // Joint system in double precision.
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(dim, dim);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(dim);
    for (const BaObservation& o : obs) {
      const auto lin = residual_and_jacobians(st.poses[o.pose_idx], st.points[o.point_idx], {o.u, o.v}, st.camera);
      Eigen::MatrixXd j = Eigen::MatrixXd::Zero(2, dim);
      for (int row = 0; row < 2; ++row) {
        const std::size_t c = pb.camera_of_pose[o.pose_idx], p = pb.index_of_point[o.point_idx];
        if (c != kNotFree)
          for (int k = 0; k < 6; ++k) j(row, 6 * c + k) = lin.pose_jacobian[6 * row + k];
        if (p != kNotFree)
          for (int k = 0; k < 3; ++k) j(row, n + 3 * p + k) = lin.point_jacobian[3 * row + k];
        std::size_t col = n + 3 * pb.np;
        if (pb.refine_focal) j(row, col++) = lin.intrinsics_jacobian[row == 0 ? 0 : 6] * (row == 0 ? pb.fx0 : pb.fy0);
        if (pb.refine_k1) j(row, col) = lin.intrinsics_jacobian[5 * row + 4];
      }
      const Eigen::Vector2d r(lin.residual[0], lin.residual[1]);
      h += j.transpose() * j;
      g -= j.transpose() * r;
    }
    // The same damping of the camera and point diagonals (keeps the
    // comparison well conditioned for the single-precision blocks).
    const double lambda = 0.1;
    for (std::size_t k = 0; k < n + 3 * pb.np; ++k) h(k, k) += lambda * std::clamp(h(k, k), 1e-6, 1e24);
    const Eigen::VectorXd joint = h.ldlt().solve(g);

    NormalEquations ne(pb);
    ne.linearize(pb, st);
    ne.damp(0.1f);
    ne.invert_points();
    ReducedSystem sys;
    ne.assemble(pb, sys, nullptr);
    const auto x = solve_reduced(sys, nullptr);
    ASSERT_TRUE(x);
    const auto db = eliminate_border(sys.c, sys.gb, sys.e, *x, n, nb);
    const auto dc = pose_step_from_border(*x, n, nb, db[0], db[1]);
    std::vector<std::array<float, 3>> dp;
    ne.back_substitute(dc, db, dp);

    const double scale = joint.cwiseAbs().maxCoeff();
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(dc[k], joint[k], 1e-3 * scale) << "camera " << k;
    for (std::size_t p = 0; p < pb.np; ++p)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(dp[p][k], joint[n + 3 * p + k], 1e-3 * scale) << "point " << p;
    for (std::size_t b = 0; b < nb; ++b) EXPECT_NEAR(db[b], joint[n + 3 * pb.np + b], 1e-3 * scale) << "border " << b;
  }
}

TEST(SchurNormalEquations, CostOfTheLinearisationIsTheCostOfTheState) {
  RandomProblem rp = random_problem();
  for (bool scales : {false, true}) {
    SchurProblem pb = make_problem(rp.obs, rp.npose, rp.npt, rp.motion);
    pb.use_depth_scales = scales;
    pb.robust = RobustKernel::from_config(2, 9.0f);
    pb.depth_robust = pb.robust.with_scale(0.25f);
    NormalEquations ne(pb);
    const auto stats = ne.linearize(pb, rp.st);
    EXPECT_EQ(stats.cost, total_cost(pb, rp.st));
    EXPECT_EQ(stats.terms, rp.obs.size() + std::count_if(rp.obs.begin(), rp.obs.end(),
                                                         [](const BaObservation& o) { return o.depth.has_value(); }));
  }
}

// A dense system that is not positive definite fails as a factorisation
// (retried at a larger damping), naming the pivot; a structural failure of the
// sparse path is not retryable.
TEST(SchurNormalEquations, DenseSolveFailureIsRetryable) {
  ReducedSystem sys;
  sys.n = 2;
  sys.dense = {1.0, 0.0, 0.0, -1.0};
  sys.g = {1.0, 1.0};
  const auto x = solve_reduced(sys, nullptr);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error(), ReducedSolveError::factorization("non-positive pivot at index 1"));
  EXPECT_TRUE(x.error().retryable());
  EXPECT_FALSE(ReducedSolveError::structure("symbolic Llt: the symbolic analysis failed").retryable());
}

}  // namespace
}  // namespace mivra::g3d::ba_schur
