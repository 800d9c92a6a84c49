/*
 * Adjusts poses to weighted relative measurements by building a least-squares problem and handing
 * it to a Levenberg-Marquardt solver. pose_graph_optimize first decides which poses may move, then
 * adds their variables, then the factors that refer to those variables by name. Each factor
 * compares the current relative motion with its measurement and differentiates that residual
 * numerically. Solved values are read back under the same names, while the other poses are
 * returned as copies of the input.
 */
#include "mivra/3d/pgo/pose_graph.hpp"

#include <cstdint>
#include <unordered_set>

#include "mivra/3d/pose/pose_params.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"

namespace mivra::g3d {

using algebra::FactorError;
using algebra::SE3F32;
using algebra::SO3F32;

// The constructor is private and each factory stores the alternative that belongs to its kind, so
// std::get matches kind_ in both branches that use it.
std::string PgoError::message() const {
  switch (kind_) {
    case Kind::ProblemSetup:
      return "Problem setup error: " + std::get<algebra::ProblemError>(inner_).message();
    case Kind::Optimizer:
      return "Optimizer error: " + std::get<algebra::OptimizerError>(inner_).message();
    case Kind::InvalidInput:
      return "Invalid input: " + text_;
  }
  return {};
}

SE3F32 se3_inverse(const SE3F32& t) {
  const auto& q = t.rotation.q;
  SE3F32 inv;
  // The conjugate is the inverse only for a unit quaternion. Here w comes last, whereas the
  // parameter blocks put it first.
  inv.rotation = SO3F32::from_xyzw(-q[0], -q[1], -q[2], q[3]);
  inv.translation = inv.rotation.rotate(-t.translation);
  return inv;
}

SE3F32 se3_compose(const SE3F32& a, const SE3F32& b) {
  SE3F32 c;
  c.rotation = a.rotation * b.rotation;
  c.translation = a.translation + a.rotation.rotate(b.translation);
  return c;
}

RelPoseFactor::RelPoseFactor(std::optional<Block> fixed_a, std::optional<Block> fixed_b, const SE3F32& measurement,
                             float weight, std::shared_ptr<const algebra::RobustLoss> loss)
    : fixed_a_(fixed_a),
      fixed_b_(fixed_b),
      measurement_inverse_(se3_inverse(measurement)),
      loss_(std::move(loss)),
      weight_(weight) {}

std::array<float, 6> RelPoseFactor::residual(const SE3F32& a, const SE3F32& b) const {
  // c is the motion from camera a to camera b implied by the current poses. When it equals the
  // measurement, the product below is the identity and its log is zero.
  const SE3F32 c = se3_compose(b, se3_inverse(a));
  auto r = se3_compose(measurement_inverse_, c).log();
  for (float& v : r) v *= weight_;
  return r;
}

std::expected<algebra::LinearizationResult, FactorError> RelPoseFactor::linearize(
    std::span<const std::span<const float>> values, bool want_jacobian) const {
  algebra::LinearizationResult r;
  if (auto ok = linearize_into(values, want_jacobian, r); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<void, FactorError> RelPoseFactor::linearize_into(std::span<const std::span<const float>> values,
                                                              bool want_jacobian,
                                                              algebra::LinearizationResult& out) const {
  const std::size_t nv = num_variables();
  // With both ends fixed an empty value list would pass the count check below, so this case is
  // refused separately.
  if (nv == 0) return std::unexpected(FactorError::dimension_mismatch(1, 0));
  if (values.size() != nv) return std::unexpected(FactorError::dimension_mismatch(nv, values.size()));
  for (const auto& v : values)
    if (v.size() < 7) return std::unexpected(FactorError::dimension_mismatch(7, v.size()));
  // Only a variable end advances next, so with a fixed, b is read from values[0].
  std::size_t next = 0;
  const SE3F32 a = SE3F32::from_params(fixed_a_ ? std::span<const float>(*fixed_a_) : values[next++]);
  const SE3F32 b = SE3F32::from_params(fixed_b_ ? std::span<const float>(*fixed_b_) : values[next++]);
  const auto r0 = residual(a, b);
  out.residuals.assign(r0.begin(), r0.end());
  const std::size_t cols = 6 * nv;
  out.jacobian_cols = cols;
  if (!want_jacobian) {
    // Drops a Jacobian left in out by an earlier call, which would belong to other values.
    out.jacobian.reset();
    return {};
  }
  if (!out.jacobian) out.jacobian.emplace();
  std::vector<float>& j = *out.jacobian;
  j.assign(6 * cols, 0.0f);
  // Single precision limits how small h can be: a rounding error of 1e-7 in a residual difference
  // already becomes 5e-5 after the scaling by about 500.
  constexpr float h = 1e-3f;
  constexpr float inv_2h = 499.99997f;  // 1 / (2h) in single precision
  std::size_t col = 0;
  for (int end = 0; end < 2; ++end) {
    // A fixed end is skipped without advancing col, so b's columns start at 0 when a is fixed and
    // at 6 otherwise.
    if (end == 0 ? fixed_a_.has_value() : fixed_b_.has_value()) continue;
    const SE3F32& t = end == 0 ? a : b;
    for (std::size_t k = 0; k < 6; ++k, ++col) {
      float d[6] = {};
      d[k] = h;
      const SE3F32 plus = t.retract(d);
      d[k] = -h;
      const SE3F32 minus = t.retract(d);
      const auto rp = end == 0 ? residual(plus, b) : residual(a, plus);
      const auto rm = end == 0 ? residual(minus, b) : residual(a, minus);
      // Residuals of 0.012 and 0.008 at the two steps give a slope of about 0.004 * 500 = 2.
      for (std::size_t row = 0; row < 6; ++row) j[row * cols + col] = (rp[row] - rm[row]) * inv_2h;
    }
  }
  return {};
}

std::expected<PgoResult, PgoError> pose_graph_optimize(std::span<const Pose3d> poses, std::span<const PgoEdge> edges,
                                                       std::span<const std::size_t> fixed, const PgoConfig& config) {
  if (poses.empty()) return std::unexpected(PgoError::invalid_input("empty poses"));
  if (edges.empty()) return std::unexpected(PgoError::invalid_input("empty edges"));
  const std::size_t n = poses.size();
  const std::unordered_set<std::size_t> fixed_set(fixed.begin(), fixed.end());

  // Poses left at 0 never pass through single precision and come back bit for bit.
  std::vector<std::uint8_t> movable(n, 0);
  for (const PgoEdge& e : edges)
    for (const std::size_t i : {e.pose_a, e.pose_b})
      if (i < n && !fixed_set.contains(i)) movable[i] = 1;

  algebra::Problem problem;
  std::vector<RelPoseFactor::Block> blocks(n);
  std::vector<std::string> names(n);
  std::size_t variables = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Filled for unmovable poses too, because factors copy these blocks for their fixed ends.
    blocks[i] = pose_params(poses[i]);
    if (!movable[i]) continue;
    names[i] = core::format("pose_{}", i);
    algebra::Variable v{algebra::VariableType::se3(), names[i], {}};
    if (auto r = problem.add_variable(std::move(v), std::vector<float>(blocks[i].begin(), blocks[i].end())); !r)
      return std::unexpected(PgoError::problem_setup(r.error()));
    ++variables;
  }

  for (const PgoEdge& e : edges) {
    // Must precede the lookups in movable, which both ends index.
    if (e.pose_a >= n || e.pose_b >= n) continue;
    const bool va = movable[e.pose_a] != 0, vb = movable[e.pose_b] != 0;
    // Such an edge adds only a constant cost, and its factor would have no variable to linearize.
    if (!va && !vb) continue;
    std::vector<std::string> factor_names;
    // The names go in a-then-b order because linearize_into reads its value slices in that order.
    if (va) factor_names.push_back(names[e.pose_a]);
    if (vb) factor_names.push_back(names[e.pose_b]);
    auto factor = std::make_unique<RelPoseFactor>(va ? std::nullopt : std::optional(blocks[e.pose_a]),
                                                  vb ? std::nullopt : std::optional(blocks[e.pose_b]),
                                                  e.measurement, e.weight);
    if (auto r = problem.add_factor(std::move(factor), std::move(factor_names)); !r)
      return std::unexpected(PgoError::problem_setup(r.error()));
  }

  // The product saturates, so an overflowing count stays huge and is refused instead of wrapping
  // to a small one.
  require_dense_system_fits(core::saturating_mul(6, variables));
  const algebra::LevenbergMarquardt lm{config.max_iterations, config.initial_lambda, 1e10f, 10.0f,
                                       config.cost_tolerance, config.gradient_tolerance};
  const auto opt = lm.optimize(problem);
  if (!opt) return std::unexpected(PgoError::optimizer(opt.error()));

  PgoResult result;
  result.poses.assign(poses.begin(), poses.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (!movable[i]) continue;
    // The lookup finds an entry because each movable pose was added under this name above.
    const auto& values = problem.find(names[i])->values;
    result.poses[i] = pose_from_params(std::span<const float, 7>(values.data(), 7));
  }
  result.iterations = opt->iterations;
  // Stopping for another reason, such as the iteration limit, still returns a result, with
  // converged false.
  result.converged = opt->termination_reason == algebra::TerminationReason::Converged ||
                     opt->termination_reason == algebra::TerminationReason::GradientTolerance;
  return result;
}

}  // namespace mivra::g3d
