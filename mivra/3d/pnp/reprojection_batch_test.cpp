/*
 * Holds the batch to bit equality with a Problem that has one ReprojectionFactor per
 * correspondence. A seeded scene feeds both sides, which are compared for a single evaluation, for
 * a whole Levenberg-Marquardt run and for the error of a failing term. Every test repeats its
 * checks on each SIMD target, so a kernel that rounds differently on one instruction set fails.
 */
#include "mivra/3d/pnp/reprojection_batch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "mivra/algebra/lie.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::g3d {
namespace {

const PinholeF32 kPin{800.0f, 790.0f, 320.0f, 240.0f};

// world and image run in parallel: entry i of one belongs to entry i of the other.
struct Scene {
  std::vector<Vec3AF32> world;
  std::vector<Vec2F32> image;
  std::vector<float> pose;  // a start pose near the true one
};

// n points in front of a camera at a random pose, projected with noise; a
// fraction of the observations replaced by uniform outliers.
Scene scene(std::size_t n, std::uint32_t seed, float outliers) {
  // The fixed seed gives every target and both sides of a comparison the same scene.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xy(-2.0f, 2.0f), depth(4.0f, 8.0f), pick(0.0f, 1.0f), px(0.0f, 640.0f);
  std::normal_distribution<float> noise(0.0f, 0.5f), angle(0.0f, 0.2f);
  algebra::SE3F32 truth;
  const float d[6] = {0.2f, -0.1f, 0.5f, angle(rng), angle(rng), angle(rng)};
  truth = truth.retract(d);
  Scene s;
  for (std::size_t i = 0; i < n; ++i) {
    // Braces evaluate their elements from left to right, which fixes the order of the draws;
    // function call arguments would not.
    const Vec3AF32 x{xy(rng), xy(rng), depth(rng)};
    const Vec3AF32 c = truth.rotation.matrix() * x + truth.translation;
    Vec2F32 p{kPin.fx * (c.x / c.z) + kPin.cx + noise(rng), kPin.fy * (c.y / c.z) + kPin.cy + noise(rng)};
    // pick is drawn even when outliers is 0, where the test cannot succeed because draws start at
    // 0. The factor 0.75 maps 0..640 to 0..480 for the vertical coordinate.
    if (pick(rng) < outliers) p = {px(rng), px(rng) * 0.75f};
    s.world.push_back(x);
    s.image.push_back(p);
  }
  // Moves the start away from the true pose so that the refinement has real steps to take.
  const float off[6] = {0.03f, -0.02f, 0.1f, 0.02f, -0.01f, 0.015f};
  const auto start = truth.retract(off).params();
  s.pose.assign(start.begin(), start.end());
  return s;
}

// Adds the factors in scene order. The batch sums in that order too, and f32 sums in another order
// could differ in the last bits.
algebra::Problem problem_of(const Scene& s, const std::optional<PolynomialDistortion>& dist,
                            const std::shared_ptr<const algebra::RobustLoss>& loss) {
  algebra::Problem problem;
  EXPECT_TRUE(problem.add_variable({algebra::VariableType::se3(), "pose", {}}, s.pose));
  for (std::size_t i = 0; i < s.world.size(); ++i)
    EXPECT_TRUE(problem.add_factor(std::make_unique<ReprojectionFactor>(s.world[i], s.image[i], kPin, dist, loss),
                                   {"pose"}));
  return problem;
}

// Compares bit patterns because float equality would accept 0 against -0 and reject two identical
// NaNs.
void expect_same_bits(std::span<const float> a, std::span<const float> b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "at " << i;
}

struct Case {
  const char* name;
  std::size_t n;
  float outliers;
  std::optional<PolynomialDistortion> dist;
  std::shared_ptr<const algebra::RobustLoss> loss;
};

// The sizes exercise the padding: 3 terms leave 13 padding lanes in one block, 17 fill two blocks
// with 15 spare. The losses reach the weighting step, and the distortion case takes the scalar
// loop instead of the kernels.
std::vector<Case> cases() {
  const PolynomialDistortion dist{{0.1, -0.05, 0.01, 0.02, -0.01, 0.005, 0.001, 0.002}};
  return {{"3 terms", 3, 0.0f, std::nullopt, nullptr},
          {"17 terms, not a whole block", 17, 0.1f, std::nullopt, nullptr},
          {"500 terms, 30% outliers", 500, 0.3f, std::nullopt, nullptr},
          {"Huber", 200, 0.3f, std::nullopt, std::make_shared<algebra::HuberLoss>(*algebra::HuberLoss::create(2.0f))},
          {"Cauchy", 200, 0.3f, std::nullopt, std::make_shared<algebra::CauchyLoss>(*algebra::CauchyLoss::create(3.0f))},
          {"distortion", 100, 0.0f, dist, nullptr}};
}

// The batch's cost and normal equations equal the Problem's, bit for bit,
// on every vector target.
TEST(ReprojectionBatch, SumsEqualTheFactorProblem) {
  testing::for_each_simd_target([] {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      const Scene s = scene(c.n, 7, c.outliers);
      algebra::Problem problem = problem_of(s, c.dist, c.loss);
      const ReprojectionBatch batch(s.world, s.image, kPin, c.dist, c.loss);
      const auto layout = algebra::VariableLayout::from_problem(problem);
      const auto ne = algebra::LinearSystemBuilder::build(problem, layout).value();
      const auto be = batch.normal_equations(s.pose).value();
      expect_same_bits(ne.h, be.h);
      expect_same_bits(ne.g, be.g);
      // The batch cost runs on the scratch buffer that normal_equations has just filled, so
      // leftovers that leaked into the sum would show up here.
      const float cost = problem.compute_total_cost().value(), bcost = batch.cost(s.pose).value();
      EXPECT_EQ(std::bit_cast<std::uint32_t>(cost), std::bit_cast<std::uint32_t>(bcost));
    }
  });
}

// A whole refinement over the batch takes the Problem's steps: same pose
// values, iteration count, final cost and termination.
TEST(ReprojectionBatch, IterationEqualsOptimizeOverFactors) {
  testing::for_each_simd_target([] {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      const Scene s = scene(c.n, 11, c.outliers);
      const algebra::LevenbergMarquardt lm{50, 1e-3f, 1e10f, 10.0f, 1e-6f, 1e-6f};
      algebra::Problem problem = problem_of(s, c.dist, c.loss);
      // Works on the Problem's own copy of the pose and leaves the result there; s.pose is still
      // the start value for the batch below.
      const auto expected = lm.optimize(problem).value();
      const ReprojectionBatch batch(s.world, s.image, kPin, c.dist, c.loss);
      ReprojectionSystem system(batch, s.pose);
      // The caller supplies the local dimension, 6 for a pose, and the cost at the start pose.
      const auto got = lm.iterate(system, 6, batch.cost(s.pose).value()).value();
      EXPECT_EQ(got.iterations, expected.iterations);
      EXPECT_EQ(got.termination_reason, expected.termination_reason);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got.final_cost), std::bit_cast<std::uint32_t>(expected.final_cost));
      expect_same_bits(system.pose(), problem.find("pose")->values);
    }
  });
}

// The first failing term decides the error, as the factors' order does.
TEST(ReprojectionBatch, FirstFailingTermGivesTheError) {
  testing::for_each_simd_target([] {
    // false runs the vector kernels and true the scalar loop, which classify the terms in separate
    // code.
    for (const bool distorted : {false, true}) {
      std::optional<PolynomialDistortion> dist;
      if (distorted) dist = PolynomialDistortion{{0.1, 0, 0, 0, 0, 0, 0, 0}};
      Scene s = scene(40, 3, 0.0f);
      // Identity rotation and zero translation make camera coordinates equal world coordinates, so
      // the z values set below decide the states directly.
      s.pose = {1, 0, 0, 0, 0, 0, 0};
      s.world[25] = {0, 0, -3};     // behind
      s.world[30] = {1, 1, 0.0f};   // at the camera plane
      const ReprojectionBatch batch(s.world, s.image, kPin, dist, nullptr);
      algebra::Problem problem = problem_of(s, dist, nullptr);
      const auto layout = algebra::VariableLayout::from_problem(problem);
      EXPECT_EQ(batch.normal_equations(s.pose).error().message(),
                algebra::LinearSystemBuilder::build(problem, layout).error().factor_error()->message());
      EXPECT_EQ(batch.cost(s.pose).error().message(), problem.compute_total_cost().error().factor_error()->message());
      // Terms 25 and 30 both fail and share the block 16..31, so the answer depends on scanning
      // lanes in order: 25 comes first and is behind.
      EXPECT_EQ(batch.cost(s.pose).error().message(), "Invalid parameters: Point behind camera");
      s.world[25] = {0, 0, 3};
      // The batch copied its points when built, so the changed scene needs a new one. Now term 30
      // fails first; its z = 0 meets both tests and reports as too close.
      const ReprojectionBatch close(s.world, s.image, kPin, dist, nullptr);
      EXPECT_EQ(close.cost(s.pose).error().message(), "Invalid parameters: Point behind or too close to camera");
      EXPECT_EQ(close.normal_equations(s.pose).error().message(),
                "Invalid parameters: Point behind or too close to camera");
    }
  });
}

}  // namespace
}  // namespace mivra::g3d
