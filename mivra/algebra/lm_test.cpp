/*
 * Holds the Levenberg-Marquardt solver to exact bits on one seeded problem. `pinned_problem` adds
 * the ten `variables()` and joins them with `PlacedPointsFactor` instances, some wrapped in Huber
 * or Cauchy losses. The test checks the layout, the undamped normal equations and the starting
 * cost, then optimizes fresh copies under two settings and compares cost bits and `digest` hashes.
 * One random generator feeds the initial values first and the factor targets afterwards, so
 * adding, removing or reordering a draw changes what follows it.
 */
#include "mivra/algebra/lm.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>

#include "mivra/algebra/lie.hpp"
#include "mivra/core/siphash.hpp"

namespace mivra::algebra {
namespace {

// r = sum over the factor's variables of a point each one places, minus a
// target (three rows). The Jacobian is the central difference through each
// variable's own `plus`, so every manifold's update and local size takes part.
class PlacedPointsFactor : public Factor {
 public:
  // `types` must follow the order of the names passed to `add_factor`, since `linearize` pairs
  // values with types by position. A null `loss` leaves the factor without a robust weight.
  PlacedPointsFactor(std::vector<VariableType> types, std::array<float, 3> target,
                     std::shared_ptr<const RobustLoss> loss)
      : types_(std::move(types)), target_(target), loss_(std::move(loss)) {}

  std::expected<LinearizationResult, FactorError> linearize(std::span<const std::span<const float>> v,
                                                            bool want) const override {
    if (v.size() != types_.size()) return std::unexpected(FactorError::dimension_mismatch(types_.size(), v.size()));
    LinearizationResult r;
    r.residuals = residual(v);
    r.jacobian_cols = total_local_dim();
    // A caller that only needs the cost gets the residuals and the column count, and no `plus` is
    // evaluated.
    if (!want) return r;
    std::vector<float> j(3 * r.jacobian_cols);
    std::vector<std::vector<float>> moved(v.size());
    // `at` starts as a view of the unmoved values; one slot at a time is pointed at its moved
    // copy. When a factor names a variable twice, each occurrence is therefore differentiated
    // separately and gets its own columns.
    std::vector<std::span<const float>> at(v.begin(), v.end());
    std::size_t col = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      moved[k].resize(types_[k].global_size());
      for (std::size_t d = 0; d < types_[k].local_size(); ++d, ++col) {
        // Rebuilt for each coordinate so that only entry d is ever non-zero. The entries are local
        // coordinates, while `moved[k]` has the variable's global size.
        std::vector<float> delta(types_[k].local_size(), 0.0f);
        std::array<std::array<float, 3>, 2> ends;
        for (int side = 0; side < 2; ++side) {
          delta[d] = side == 0 ? kStep : -kStep;
          if (auto p = types_[k].plus(v[k], delta, moved[k]); !p) return std::unexpected(FactorError::jacobian("plus"));
          at[k] = moved[k];
          const auto e = residual(at);
          ends[side] = {e[0], e[1], e[2]};
        }
        // Without this reset, the columns of the next variable would be taken with this one still
        // displaced by -kStep.
        at[k] = v[k];
        for (std::size_t row = 0; row < 3; ++row)
          j[row * r.jacobian_cols + col] = (ends[0][row] - ends[1][row]) / (2 * kStep);
      }
    }
    r.jacobian = std::move(j);
    return r;
  }
  std::size_t residual_dim() const override { return 3; }
  std::size_t num_variables() const override { return types_.size(); }
  std::size_t variable_local_dim(std::size_t i) const override { return types_[i].local_size(); }
  std::shared_ptr<const RobustLoss> get_loss() const override { return loss_; }

 private:
  static constexpr float kStep = 1e-3f;

  // Mostly nonlinear in the stored values, so the Jacobian changes as the solver moves and has to
  // be evaluated again.
  static std::array<float, 3> place(VariableType t, std::span<const float> x) {
    const Vec3AF32 p{0.3f, -0.2f, 1.0f};
    switch (t.kind()) {
      case VariableType::Kind::SE3: {
        const Vec3AF32 q = SE3F32::from_params(x) * p;
        return {q.x, q.y, q.z};
      }
      case VariableType::Kind::SO3: {
        const Vec3AF32 q = SO3F32::from_xyzw(x[0], x[1], x[2], x[3]).rotate(p);
        return {q.x, q.y, q.z};
      }
      case VariableType::Kind::SE2:
        // Turns the point (0.5, 0.2) by the cosine x[0] and sine x[1], then shifts it by (x[2],
        // x[3]). With no rotation and no shift the result is (0.5, 0.2, 0).
        return {x[2] + x[0] * 0.5f - x[1] * 0.2f, x[3] + x[1] * 0.5f + x[0] * 0.2f, 0.25f * x[0] * x[1]};
      case VariableType::Kind::SO2:
        return {x[0], x[1], x[0] * x[1]};
      case VariableType::Kind::Euclidean:
        break;
    }
    std::array<float, 3> e{0, 0, 0};
    // An entry of 0.5 becomes 0.525. A two-entry variable leaves the third row at 0, and entries
    // past the third would have no effect.
    for (std::size_t i = 0; i < x.size() && i < 3; ++i) e[i] = x[i] * (1.0f + 0.1f * x[i]);
    return e;
  }

  std::vector<float> residual(std::span<const std::span<const float>> v) const {
    std::vector<float> r{-target_[0], -target_[1], -target_[2]};
    for (std::size_t k = 0; k < v.size(); ++k) {
      const auto e = place(types_[k], v[k]);
      for (std::size_t i = 0; i < 3; ++i) r[i] += e[i];
    }
    return r;
  }

  std::vector<VariableType> types_;
  std::array<float, 3> target_;
  std::shared_ptr<const RobustLoss> loss_;
};

struct Named {
  const char* name;
  VariableType type;
};

// Every manifold, names whose byte order is neither their insertion order nor
// their numeric order, 6-, 3- and other-sized blocks side by side.
const std::vector<Named>& variables() {
  // `pinned_problem` refers to these entries by index and draws their initial values in this
  // order, so new entries can't be inserted or moved without changing the pinned numbers.
  static const std::vector<Named> v{
      {"pose_2", VariableType::se3()},      {"pt_7", VariableType::euclidean(3)}, {"pose_10", VariableType::se3()},
      {"Anchor", VariableType::so3()},      {"pt_12", VariableType::euclidean(3)}, {"heading", VariableType::so2()},
      {"pose_1", VariableType::se3()},      {"cart", VariableType::se2()},         {"bias", VariableType::euclidean(2)},
      {"pt_3", VariableType::euclidean(3)},
  };
  return v;
}

std::vector<float> initial_values(VariableType t, std::mt19937& rng) {
  // Gives steps of 1e-4 in [-0.1, 0.1]: a draw of 2500 leaves 499, then -501, then -0.0501. The
  // raw `mt19937` sequence is fixed by the standard, which the library's distributions are not.
  const auto small = [&] { return static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-4f; };
  switch (t.kind()) {
    case VariableType::Kind::SE3: {
      // Drawn into named variables because w needs all three. Each is at most 0.1 in size, so the
      // square root's argument stays at 0.97 or above. Here w comes first, whereas the SO3 case
      // stores it last.
      const float x = small(), y = small(), z = small();
      return {std::sqrt(1.0f - x * x - y * y - z * z), x, y, z, 10 * small(), 10 * small(), 10 * small()};
    }
    case VariableType::Kind::SO3:
      return {small(), small(), small(), 1.0f};
    case VariableType::Kind::SE2:
      return {1.0f, 0.0f, 10 * small(), 10 * small()};
    case VariableType::Kind::SO2:
      return {0.8f, 0.6f};
    case VariableType::Kind::Euclidean:
      break;
  }
  std::vector<float> e(t.global_size());
  for (float& x : e) x = 10 * small();
  return e;
}

Problem pinned_problem() {
  Problem p;
  std::mt19937 rng(2024);
  for (const Named& v : variables()) EXPECT_TRUE(p.add_variable({v.type, v.name, {}}, initial_values(v.type, rng)));
  const auto huber = std::make_shared<HuberLoss>(HuberLoss::create(0.3f).value());
  const auto cauchy = std::make_shared<CauchyLoss>(CauchyLoss::create(0.5f).value());
  // Takes three draws per factor, each giving a value from 0 to 0.999, so the order of the `add`
  // calls decides which factor gets which target.
  const auto target = [&] {
    return std::array<float, 3>{static_cast<float>(rng() % 1000) * 1e-3f, static_cast<float>(rng() % 1000) * 1e-3f,
                                static_cast<float>(rng() % 1000) * 1e-3f};
  };
  const auto add = [&](std::vector<std::size_t> which, std::shared_ptr<const RobustLoss> loss) {
    std::vector<VariableType> types;
    std::vector<std::string> names;
    for (std::size_t i : which) {
      types.push_back(variables()[i].type);
      names.emplace_back(variables()[i].name);
    }
    // A failed assertion returns from this lambda only; the remaining factors are still added.
    ASSERT_TRUE(p.add_factor(std::make_unique<PlacedPointsFactor>(std::move(types), target(), std::move(loss)),
                             std::move(names)));
  };
  // Poses against points, a pose pair, every other manifold on its own and
  // with a point, and one factor that names a variable twice.
  for (std::size_t pose : {0, 2, 6})
    for (std::size_t pt : {1, 4, 9}) add({pose, pt}, pt == 4 ? huber : nullptr);
  add({0, 2}, cauchy);
  add({6, 2}, nullptr);
  // Gives every variable a factor of its own; indices 0, 3, 6 and 9 get the Cauchy loss.
  for (std::size_t v = 0; v < variables().size(); ++v) add({v}, v % 3 == 0 ? cauchy : nullptr);
  add({3, 1}, huber);
  // Puts local sizes 1, 3 and 2 into a single factor.
  add({5, 7, 8}, nullptr);
  add({7, 4}, cauchy);
  add({8, 9}, nullptr);
  // The residual is twice the placed point minus the target, and both three-column blocks belong
  // to pt_7.
  add({1, 1}, nullptr);
  return p;
}

// Hashes bit patterns in `variables()` order, so a change in the last place, or 0 turning into -0,
// gives a different digest.
std::uint64_t digest(const Problem& p) {
  core::SipHash<1, 3> h;
  for (const Named& v : variables())
    for (float x : p.find(v.name)->values) h.write_u32_le(std::bit_cast<std::uint32_t>(x));
  return h.finish();
}

// H goes in before g: 36 * 36 + 36 = 1332 words for the pinned problem.
std::uint64_t digest(const NormalEquations& ne) {
  core::SipHash<1, 3> h;
  for (float x : ne.h) h.write_u32_le(std::bit_cast<std::uint32_t>(x));
  for (float x : ne.g) h.write_u32_le(std::bit_cast<std::uint32_t>(x));
  return h.finish();
}

// Frozen results of the solver on a problem over every manifold, with losses,
// a variable named twice and rejected steps: the layout, the first normal
// equations, and the values, cost and iteration count it ends with. The
// assembly order of H and g and every rounding of the iteration are part of
// the result, so any reordering of sums or variables changes these bits.
TEST(LevenbergMarquardt, PinnedResultOfAMixedProblem) {
  Problem p = pinned_problem();
  const VariableLayout layout = VariableLayout::from_problem(p);
  EXPECT_EQ(layout.names, (std::vector<std::string>{"Anchor", "bias", "cart", "heading", "pose_1", "pose_10",
                                                    "pose_2", "pt_12", "pt_3", "pt_7"}));
  // Running sums of the local sizes: Anchor takes 3, bias 2, cart 3 and heading 1, so pose_1
  // starts at 9. The last point starts at 33 and ends at 36.
  EXPECT_EQ(layout.offsets, (std::vector<std::size_t>{0, 3, 5, 8, 9, 15, 21, 27, 30, 33}));
  EXPECT_EQ(layout.total_dim, 36u);
  const auto ne = LinearSystemBuilder::build(p, layout);
  ASSERT_TRUE(ne);
  EXPECT_EQ(digest(*ne), 0x4c555477d46451abu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.compute_total_cost().value()), 0x4269a0beu);

  // The first setting meets a tolerance before its limit of 40. The second starts with a lambda
  // 1000 times smaller and tolerances 100 times tighter, and uses up all 40 iterations, so both
  // ways of stopping are covered.
  for (const auto& [settings, iterations, reason, cost, values] :
       {std::tuple{LevenbergMarquardt{40, 1e-3f, 1e10f, 10.0f, 1e-7f, 1e-7f}, 29u, TerminationReason::Converged,
                   0x40e0c8ebu, std::uint64_t{0xe34f618df2983c24}},
        std::tuple{LevenbergMarquardt{40, 1e-6f, 1e10f, 10.0f, 1e-9f, 1e-9f}, 40u, TerminationReason::MaxIterations,
                   0x40e0d56cu, std::uint64_t{0x44c5bc0ef3f9902f}}}) {
    // `optimize` changes the problem in place, so each setting starts from a new copy, identical
    // because the seed is fixed.
    Problem q = pinned_problem();
    const auto r = settings.optimize(q);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->iterations, iterations);
    EXPECT_EQ(r->termination_reason, reason);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r->final_cost), cost) << std::hexfloat << r->final_cost;
    EXPECT_EQ(digest(q), values) << std::hex << digest(q);
  }
}

}  // namespace
}  // namespace mivra::algebra
