/*
 * Checks the least-squares framework from single updates up to full solver runs: error texts, loss
 * values, manifold steps, stopping reasons and the layout of the normal equations. Small factors
 * with hand-derived Jacobians are put into a problem, so the expected minima and matrices can be
 * worked out on paper. Each test builds its own problems and shares no state with the others.
 * Error messages are compared as whole strings, so rewording one in the library means changing it
 * here too.
 */
#include "mivra/algebra/factor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/algebra/lm.hpp"

namespace mivra::algebra {
namespace {

// r = x - target on a Euclidean variable (a quadratic bowl).
class PriorFactor : public Factor {
 public:
  // With jac = false the factor leaves the Jacobian absent even when it is asked for, which drives
  // the solver into its missing-Jacobian error.
  PriorFactor(std::vector<float> target, std::shared_ptr<const RobustLoss> loss = nullptr, bool jac = true)
      : target_(std::move(target)), loss_(std::move(loss)), jac_(jac) {}
  std::expected<LinearizationResult, FactorError> linearize(std::span<const std::span<const float>> v,
                                                            bool want) const override {
    // Only the number of slices is checked; the slice itself must be at least as long as the
    // target.
    if (v.size() != 1) return std::unexpected(FactorError::dimension_mismatch(1, v.size()));
    LinearizationResult r;
    const std::size_t n = target_.size();
    for (std::size_t i = 0; i < n; ++i) r.residuals.push_back(v[0][i] - target_[i]);
    r.jacobian_cols = n;
    if (want && jac_) {
      std::vector<float> j(n * n, 0.0f);
      // Each residual depends on its own coordinate with slope 1, so the Jacobian is the identity.
      for (std::size_t i = 0; i < n; ++i) j[i * n + i] = 1.0f;
      r.jacobian = std::move(j);
    }
    return r;
  }
  std::size_t residual_dim() const override { return target_.size(); }
  std::size_t num_variables() const override { return 1; }
  std::size_t variable_local_dim(std::size_t) const override { return target_.size(); }
  std::shared_ptr<const RobustLoss> get_loss() const override { return loss_; }

 private:
  std::vector<float> target_;
  std::shared_ptr<const RobustLoss> loss_;
  bool jac_;
};

// r = a - b (scalar), for layout checks: J = [1, -1] in name order.
class DiffFactor : public Factor {
 public:
  std::expected<LinearizationResult, FactorError> linearize(std::span<const std::span<const float>> v,
                                                            bool want) const override {
    // The members are filled in order: one residual, no Jacobian yet, two Jacobian columns.
    LinearizationResult r{{v[0][0] - v[1][0]}, std::nullopt, 2};
    if (want) r.jacobian = std::vector<float>{1.0f, -1.0f};
    return r;
  }
  std::size_t residual_dim() const override { return 1; }
  std::size_t num_variables() const override { return 2; }
  std::size_t variable_local_dim(std::size_t) const override { return 1; }
};

// Rosenbrock-like residuals r = (10 (y - x^2), 1 - x): minimum at (1, 1).
class RosenbrockFactor : public Factor {
 public:
  std::expected<LinearizationResult, FactorError> linearize(std::span<const std::span<const float>> v,
                                                            bool want) const override {
    const float x = v[0][0], y = v[0][1];
    LinearizationResult r{{10.0f * (y - x * x), 1.0f - x}, std::nullopt, 2};
    // Row by row: 10 (y - x^2) has derivatives -20x and 10, and 1 - x has -1 and 0. At the minimum
    // this is [-20, 10; -1, 0].
    if (want) r.jacobian = std::vector<float>{-20.0f * x, 10.0f, -1.0f, 0.0f};
    return r;
  }
  std::size_t residual_dim() const override { return 2; }
  std::size_t num_variables() const override { return 1; }
  std::size_t variable_local_dim(std::size_t) const override { return 2; }
};

// Fails its cost evaluation with invalid parameters once x leaves [-0.5, 0.5].
class FencedFactor : public PriorFactor {
 public:
  // The target 3 lies outside the fence, so the minimum pulls every step towards the forbidden
  // region.
  FencedFactor() : PriorFactor({3.0f}) {}
  std::expected<LinearizationResult, FactorError> linearize(std::span<const std::span<const float>> v,
                                                            bool want) const override {
    if (std::fabs(v[0][0]) > 0.5f) return std::unexpected(FactorError::invalid_parameters("outside the fence"));
    return PriorFactor::linearize(v, want);
  }
};

Problem one_var(const std::string& name, std::vector<float> init) {
  Problem p;
  // The size is read before init is moved from in the call below. EXPECT_TRUE is used because the
  // ASSERT macros return void and cannot appear in a function that returns a value.
  const std::size_t n = init.size();
  EXPECT_TRUE(p.add_variable({VariableType::euclidean(n), name, {}}, std::move(init)));
  return p;
}

TEST(Problem, AddVariableAndFactorErrors) {
  Problem p;
  // An SE3 variable stores seven values, a quaternion and a translation; six is the size of its
  // step, an easy mix-up.
  auto r = p.add_variable({VariableType::se3(), "pose", {}}, std::vector<float>(6, 0.0f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Dimension mismatch: expected 7, got 6");
  ASSERT_TRUE(p.add_variable({VariableType::euclidean(2), "x", {}}, {1, 2}));
  r = p.add_variable({VariableType::euclidean(2), "x", {}}, {5, 6});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Variable 'x' already exists");
  // The refused duplicate must not overwrite the first variable's values.
  EXPECT_EQ(p.find("x")->values, (std::vector<float>{1, 2}));
  EXPECT_EQ(*p.compute_total_cost(), 0.0f);  // no factors
  // "x" resolves and "y" does not, so this also checks that a failure partway through the names
  // stores no factor.
  r = p.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0, 0}), {"x", "y"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Variable 'y' not found");
  EXPECT_TRUE(p.factors().empty());
}

TEST(Losses, HuberAndCauchyValuesAndInvalidScales) {
  const auto h = HuberLoss::create(1.0f).value();
  // s = 4 means r = 2, beyond delta = 1: the cost is 2 * 1 * 2 - 1 = 3 and the weight 1 / 2. s =
  // 0.25 stays in the quadratic part, where the cost is s itself.
  EXPECT_FLOAT_EQ(h.rho(4.0f), 3.0f);
  EXPECT_FLOAT_EQ(h.weight(4.0f), 0.5f);
  EXPECT_FLOAT_EQ(h.rho(0.25f), 0.25f);
  EXPECT_FLOAT_EQ(h.weight(0.25f), 1.0f);
  // s = delta^2 is the border between the branches and still counts as an inlier with full weight.
  EXPECT_FLOAT_EQ(h.weight(1.0f), 1.0f);
  const auto c = CauchyLoss::create(1.0f).value();
  // With scale 1 and s = 1 the cost is log(1 + 1) and the weight 1 / (1 + 1).
  EXPECT_FLOAT_EQ(c.rho(1.0f), std::log(2.0f));
  EXPECT_FLOAT_EQ(c.weight(1.0f), 0.5f);
  // Zero, negative, NaN and infinite scales are refused instead of giving NaN weights.
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(HuberLoss::create(bad).error().message(), "Invalid parameters: Huber delta must be positive");
    EXPECT_EQ(CauchyLoss::create(bad).error().message(), "Invalid parameters: Cauchy scale must be positive");
  }
}

TEST(VariableType, PlusPerManifold) {
  std::vector<float> out(4);
  // SE2 stored (2, 0, 0, 0): the rotation is normalised before it turns the step.
  ASSERT_TRUE(VariableType::se2().plus(std::vector<float>{2, 0, 0, 0}, std::vector<float>{1, 0, 0}, out));
  // The unit step moves x by 1; an unnormalised rotation would have moved it by 2. With a zero
  // angle the arithmetic is exact, so plain equality works.
  EXPECT_EQ(out, (std::vector<float>{1, 0, 1, 0}));
  // SO3 [0, 0, 0, 2] with delta 0 is normalised; SE3 keeps its quaternion as is.
  ASSERT_TRUE(VariableType::so3().plus(std::vector<float>{0, 0, 0, 2}, std::vector<float>{0, 0, 0}, out));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 1}));
  std::vector<float> se3{2, 0, 0, 0, 1, 2, 3};
  ASSERT_TRUE(VariableType::se3().apply_plus(se3, std::vector<float>(6, 0.0f)));
  EXPECT_EQ(se3, (std::vector<float>{2, 0, 0, 0, 1, 2, 3}));
  // SO2: a quarter turn.
  std::vector<float> so2{1, 0};
  ASSERT_TRUE(VariableType::so2().apply_plus(so2, std::vector<float>{std::numbers::pi_v<float> / 2}));
  // The float nearest pi/2 is not exact, so the cosine comes out as a tiny non-zero number and
  // needs a tolerance.
  EXPECT_NEAR(so2[0], 0, 1e-6f);
  EXPECT_NEAR(so2[1], 1, 1e-6f);
  // Size checks in the order x, delta, out.
  std::vector<float> one(1);
  // The output is too short here as well, but the missing delta must be reported first. The next
  // call supplies a delta, and only then does the output error appear.
  EXPECT_EQ(VariableType::so2().plus(std::vector<float>{1, 0}, {}, one).error().message(),
            "local update has wrong size: expected 1, got 0");
  EXPECT_EQ(VariableType::so2().plus(std::vector<float>{1, 0}, std::vector<float>{0}, one).error().message(),
            "output buffer has wrong size: expected 2, got 1");
  // x has six of the seven values and out only four; the error for x must win.
  EXPECT_EQ(VariableType::se3().plus(std::vector<float>(6), std::vector<float>(6), out).error().message(),
            "global parameter block has wrong size: expected 7, got 6");
  std::vector<float> e{1, 2};
  // The in-place update has its own size checks for Euclidean variables, separate from those in
  // plus.
  EXPECT_EQ(VariableType::euclidean(3).apply_plus(e, std::vector<float>(3)).error().message(),
            "global parameter block has wrong size: expected 3, got 2");
}

TEST(LevenbergMarquardt, ConvergesOnSmallProblems) {
  Problem bowl = one_var("x", {5, -3, 2});
  ASSERT_TRUE(bowl.add_factor(std::make_unique<PriorFactor>(std::vector<float>{1, 2, 3}), {"x"}));
  // The leading settings are the iteration limit, the starting lambda, its maximum and the factor
  // by which it grows.
  const LevenbergMarquardt lm{50, 1e-3f, 1e10f, 10.0f, 1e-8f, 1e-8f};
  const auto r = lm.optimize(bowl);
  ASSERT_TRUE(r);
  // The expression yields the targets 1, 2 and 3 for i = 0, 1 and 2.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(bowl.find("x")->values[i], 1.0f + (i == 1) + 2 * (i == 2), 1e-4f);
  EXPECT_LT(r->final_cost, 1e-6f);

  // At this start the residuals are -4.4 and 2.2, a cost of 24.2, and the path to (1, 1) follows a
  // curved valley.
  Problem rosen = one_var("p", {-1.2f, 1.0f});
  ASSERT_TRUE(rosen.add_factor(std::make_unique<RosenbrockFactor>(), {"p"}));
  const LevenbergMarquardt long_run{200, 1e-3f, 1e10f, 10.0f, 1e-12f, 1e-6f};
  const auto rr = long_run.optimize(rosen);
  ASSERT_TRUE(rr);
  EXPECT_NEAR(rosen.find("p")->values[0], 1.0f, 1e-3f);
  // The tolerance is twice that of x: along the valley y = x^2, an error e in x near 1 becomes
  // about 2e in y.
  EXPECT_NEAR(rosen.find("p")->values[1], 1.0f, 2e-3f);
  // Either convergence reason is accepted; running out of iterations is not.
  EXPECT_TRUE(rr->termination_reason == TerminationReason::Converged ||
              rr->termination_reason == TerminationReason::GradientTolerance);

  // A robust loss down-weights the outlying prior.
  Problem robust = one_var("x", {0});
  const auto huber = std::make_shared<HuberLoss>(HuberLoss::create(0.1f).value());
  ASSERT_TRUE(robust.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0.0f}), {"x"}));
  ASSERT_TRUE(robust.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0.0f}), {"x"}));
  ASSERT_TRUE(robust.add_factor(std::make_unique<PriorFactor>(std::vector<float>{10.0f}, huber), {"x"}));
  ASSERT_TRUE(lm.optimize(robust));
  // Without the loss the minimum would be the mean, 10 / 3. With Huber at 0.1 the outlier's pull
  // is constant: the cost 2x^2 + 0.2 (10 - x) - 0.01 has its minimum at x = 0.05.
  EXPECT_LT(robust.find("x")->values[0], 0.1f);
}

TEST(LevenbergMarquardt, EdgeCasesAndTexts) {
  const LevenbergMarquardt lm{10, 1e-3f, 1e10f, 10.0f, 1e-6f, 1e-6f};
  Problem empty;
  EXPECT_EQ(lm.optimize(empty).error().message(), "Numerical instability: No variables in problem");
  Problem no_factors = one_var("x", {1});
  EXPECT_EQ(lm.optimize(no_factors).error().message(), "Numerical instability: No factors in problem");
  // A Euclidean variable of size zero is accepted by the problem, so variables and factors both
  // exist and the solver reaches its dimension check.
  Problem zero_dim = one_var("z", {});
  ASSERT_TRUE(zero_dim.add_factor(std::make_unique<PriorFactor>(std::vector<float>{}), {"z"}));
  EXPECT_EQ(lm.optimize(zero_dim).error().message(), "Numerical instability: Total parameter dimension is zero");

  // Zero iterations: the initial cost, nothing changes.
  Problem p = one_var("x", {2});
  ASSERT_TRUE(p.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0.0f}), {"x"}));
  const LevenbergMarquardt none{0, 1e-3f, 1e10f, 10.0f, 1e-6f, 1e-6f};
  auto r = none.optimize(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 0u);
  // The residual is 2 and the cost its plain square, 4; a factor 1/2 in the cost would show up
  // here as 2.
  EXPECT_EQ(r->final_cost, 4.0f);
  EXPECT_EQ(r->termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(p.find("x")->values[0], 2.0f);

  // Already at the minimum: the gradient stop at iteration 0.
  Problem at_min = one_var("x", {0});
  ASSERT_TRUE(at_min.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0.0f}), {"x"}));
  r = lm.optimize(at_min);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_EQ(r->termination_reason, TerminationReason::GradientTolerance);

  // No Jacobian: three nested texts.
  Problem nojac = one_var("x", {1});
  ASSERT_TRUE(nojac.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0.0f}, nullptr, false), {"x"}));
  // One prefix comes from the problem error, one from the factor error, and the rest is the
  // solver's own text.
  EXPECT_EQ(lm.optimize(nojac).error().message(),
            "Factor evaluation failed: Jacobian computation failed: Jacobian required for optimization");

  // Singular H with lambda = 0: a variable no factor touches.
  Problem singular;
  ASSERT_TRUE(singular.add_variable({VariableType::euclidean(1), "a", {}}, {1}));
  ASSERT_TRUE(singular.add_variable({VariableType::euclidean(1), "b", {}}, {1}));
  ASSERT_TRUE(singular.add_factor(std::make_unique<PriorFactor>(std::vector<float>{0.0f}), {"a"}));
  // Only "a" is read, so H = [1, 0; 0, 0]. With a starting lambda of 0 nothing is added to the
  // diagonal and the solve has to fail.
  const LevenbergMarquardt undamped{10, 0.0f, 1e10f, 10.0f, 1e-6f, 1e-9f};
  EXPECT_EQ(undamped.optimize(singular).error().message(),
            "Linear system solve failed: LU solve failed");

  // A step whose cost reports invalid parameters is rejected and lambda grows
  // until it exceeds its maximum.
  Problem fenced = one_var("x", {0.4f});
  ASSERT_TRUE(fenced.add_factor(std::make_unique<FencedFactor>(), {"x"}));
  // The maximum lambda of 5 is reached after few rejections. Even at lambda = 1 the step is 2.6 /
  // 2 = 1.3, which lands at 1.7, still outside the fence.
  const LevenbergMarquardt capped{100, 1e-3f, 5.0f, 10.0f, 1e-6f, 1e-9f};
  r = capped.optimize(fenced);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_reason, TerminationReason::LambdaExceeded);
  EXPECT_EQ(r->iterations, 4u);  // 1e-2, 1e-1, 1, 10
  // Rejected steps must be undone, leaving the variable exactly at its start.
  EXPECT_EQ(fenced.find("x")->values[0], 0.4f);
}

TEST(VariableLayout, ByteWiseNameOrder) {
  Problem p;
  for (const char* n : {"a", "B", "pose_2", "pose_10"})
    ASSERT_TRUE(p.add_variable({VariableType::euclidean(1), n, {}}, {0}));
  const auto l = VariableLayout::from_problem(p);
  // Upper case sorts before lower case, and "pose_10" before "pose_2" because '1' < '2'; the order
  // is neither numeric nor that of insertion. Each variable has one local dimension, so the
  // offsets count up by one.
  EXPECT_EQ(l.names, (std::vector<std::string>{"B", "a", "pose_10", "pose_2"}));
  EXPECT_EQ(l.offsets, (std::vector<std::size_t>{0, 1, 2, 3}));
  // A factor over (a, B) contributes J = [1, -1] in its own order: g follows the layout.
  Problem q;
  ASSERT_TRUE(q.add_variable({VariableType::euclidean(1), "a", {}}, {3}));
  ASSERT_TRUE(q.add_variable({VariableType::euclidean(1), "B", {}}, {1}));
  ASSERT_TRUE(q.add_factor(std::make_unique<DiffFactor>(), {"a", "B"}));
  const auto ne = LinearSystemBuilder::build(q, VariableLayout::from_problem(q)).value();
  // a = 3 and B = 1 give r = 2, so J^T r is (2, -2) in the factor's order and (-2, 2) in the
  // layout's.
  EXPECT_EQ(ne.g, (std::vector<float>{-2.0f, 2.0f}));  // B first
  // H = J^T J looks the same with a and B swapped, so only g above can reveal a wrong order; this
  // line checks the signs and the placement of the off-diagonal blocks.
  EXPECT_EQ(ne.h, (std::vector<float>{1, -1, -1, 1}));
}

}  // namespace
}  // namespace mivra::algebra
