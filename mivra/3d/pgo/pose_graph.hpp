// Pose-graph optimisation: world-to-camera poses adjusted so that their
// relative motions agree with weighted relative-pose measurements, chosen
// poses held constant (namespace mivra::g3d).
//
// Every pose that some usable edge end may move becomes the SE3 variable
// "pose_{i}"; every edge with both ends in range and at least one movable end
// becomes one RelPoseFactor; the dense Levenberg-Marquardt solver minimises
//   sum over edges of weight^2 * |log(Z^-1 * T_b * T_a^-1)|^2.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mivra/3d/pose/pose3d.hpp"
#include "mivra/algebra/factor.hpp"
#include "mivra/algebra/lie.hpp"
#include "mivra/algebra/lm.hpp"

namespace mivra::g3d {

// One measurement: the motion Z from camera a to camera b (ideally
// T_b * T_a^-1 for world-to-camera poses T_a, T_b). `weight` multiplies the
// residual, not its square root.
struct PgoEdge {
  algebra::SE3F32 measurement;
  std::size_t pose_a = 0;
  std::size_t pose_b = 0;
  float weight = 1.0f;
};

struct PgoConfig {
  std::size_t max_iterations = 30;
  float cost_tolerance = 1e-6f;
  float gradient_tolerance = 1e-6f;
  float initial_lambda = 1e-3f;
};

struct PgoResult {
  std::vector<Pose3d> poses;  // one per input pose, input order
  std::size_t iterations = 0;
  bool converged = false;
};

class PgoError {
 public:
  enum class Kind { ProblemSetup, Optimizer, InvalidInput };

  static PgoError problem_setup(algebra::ProblemError e) { return {Kind::ProblemSetup, std::move(e), {}}; }
  static PgoError optimizer(algebra::OptimizerError e) { return {Kind::Optimizer, std::move(e), {}}; }
  static PgoError invalid_input(std::string t) { return {Kind::InvalidInput, std::monostate{}, std::move(t)}; }

  Kind kind() const { return kind_; }
  // "Problem setup error: {}", "Optimizer error: {}", "Invalid input: {}".
  std::string message() const;
  friend bool operator==(const PgoError&, const PgoError&) = default;

 private:
  using Inner = std::variant<std::monostate, algebra::ProblemError, algebra::OptimizerError>;
  PgoError(Kind kind, Inner inner, std::string text) : kind_(kind), inner_(std::move(inner)), text_(std::move(text)) {}
  Kind kind_;
  Inner inner_;
  std::string text_;  // InvalidInput
};

// r = weight * log(Z^-1 * T_b * T_a^-1), translational part first. Each end is
// a variable (read from the value slices, a's first) or a fixed parameter
// block [qw, qx, qy, qz, tx, ty, tz]. The Jacobian is taken by central
// differences with h = 1e-3 along the retract directions of each variable
// end, a's six columns first.
class RelPoseFactor final : public algebra::Factor {
 public:
  using Block = std::array<float, 7>;

  // `fixed_a` / `fixed_b`: the block of a fixed end, nothing for a variable
  // end. The measurement's inverse is computed here once.
  RelPoseFactor(std::optional<Block> fixed_a, std::optional<Block> fixed_b, const algebra::SE3F32& measurement,
                float weight, std::shared_ptr<const algebra::RobustLoss> loss = nullptr);

  [[nodiscard]] std::expected<algebra::LinearizationResult, algebra::FactorError> linearize(
      std::span<const std::span<const float>> values, bool want_jacobian) const override;
  [[nodiscard]] std::expected<void, algebra::FactorError> linearize_into(
      std::span<const std::span<const float>> values, bool want_jacobian,
      algebra::LinearizationResult& out) const override;
  std::size_t residual_dim() const override { return 6; }
  std::size_t num_variables() const override { return (fixed_a_ ? 0 : 1) + (fixed_b_ ? 0 : 1); }
  std::size_t variable_local_dim(std::size_t) const override { return 6; }
  std::size_t total_local_dim() const override { return 6 * num_variables(); }
  std::shared_ptr<const algebra::RobustLoss> get_loss() const override { return loss_; }

  // The residual of the two motions.
  std::array<float, 6> residual(const algebra::SE3F32& a, const algebra::SE3F32& b) const;

 private:
  std::optional<Block> fixed_a_, fixed_b_;
  algebra::SE3F32 measurement_inverse_;
  std::shared_ptr<const algebra::RobustLoss> loss_;
  float weight_;
};

// The inverse motion: conj(q) and -R^T t (the conjugate applied to -t).
algebra::SE3F32 se3_inverse(const algebra::SE3F32& t);
// a * b: q_a (x) q_b and t_a + rotate(q_a, t_b).
algebra::SE3F32 se3_compose(const algebra::SE3F32& a, const algebra::SE3F32& b);

// Errors: "empty poses", "empty edges" (InvalidInput); out-of-range edge ends
// skip the edge (its valid end still becomes a variable), out-of-range fixed
// indices are ignored; no variables or no factors fail in the optimiser.
// Throws std::bad_alloc when the dense system of 6 x (movable poses) unknowns
// cannot be allocated.
[[nodiscard]] std::expected<PgoResult, PgoError> pose_graph_optimize(std::span<const Pose3d> poses,
                                                                     std::span<const PgoEdge> edges,
                                                                     std::span<const std::size_t> fixed,
                                                                     const PgoConfig& config);

}  // namespace mivra::g3d
