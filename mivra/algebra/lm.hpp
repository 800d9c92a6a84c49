// Dense Levenberg-Marquardt over a `Problem` (factor.hpp), in single precision.
//
// Variables are laid out by their names in ascending byte order ("B" before
// "a", "pose_10" before "pose_2"); each takes `local_size` consecutive
// coordinates. The names are sorted once per `optimize`; the iteration then
// reaches variables through their ids and the layout's per-factor indices.
// Every iteration assembles the full normal equations H = sum w J^T J,
// g = sum w J^T r (robust weight w applied as sqrt(w) to J and r), solves
// (H + lambda I) delta = -g by LU with partial pivoting, applies delta through
// each variable's `plus` and accepts the step only when the total cost
// decreases. Rejected steps count as iterations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivra/algebra/factor.hpp"

namespace mivra::algebra {

class OptimizerError {
 public:
  enum class Kind { Problem, FactorEvaluation, LinearSolveFailed, MaxIterationsReached, NumericalInstability,
                    ParameterUpdateFailed };

  static OptimizerError from(ProblemError e) {
    OptimizerError r(Kind::Problem);
    r.problem_ = std::move(e);
    return r;
  }
  static OptimizerError from(FactorError e) {
    OptimizerError r(Kind::FactorEvaluation);
    r.factor_ = std::move(e);
    return r;
  }
  static OptimizerError from(ParamError e) {
    OptimizerError r(Kind::ParameterUpdateFailed);
    r.param_ = e;
    return r;
  }
  static OptimizerError linear_solve_failed(std::string t) { return OptimizerError(Kind::LinearSolveFailed, std::move(t)); }
  static OptimizerError max_iterations_reached(std::size_t iterations) {
    OptimizerError r(Kind::MaxIterationsReached);
    r.iterations_ = iterations;
    return r;
  }
  static OptimizerError numerical_instability(std::string t) {
    return OptimizerError(Kind::NumericalInstability, std::move(t));
  }

  Kind kind() const { return kind_; }
  // The failed factor's error (FactorEvaluation).
  const std::optional<FactorError>& factor_error() const { return factor_; }
  std::string message() const;
  friend bool operator==(const OptimizerError&, const OptimizerError&) = default;

 private:
  explicit OptimizerError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::optional<ProblemError> problem_;
  std::optional<FactorError> factor_;
  std::optional<ParamError> param_;
  std::string text_;
  std::size_t iterations_ = 0;
};

enum class TerminationReason : std::uint8_t { Converged = 0, GradientTolerance = 1, MaxIterations = 2, LambdaExceeded = 3 };

struct OptimizerResult {
  std::size_t iterations = 0;
  float final_cost = 0;
  TerminationReason termination_reason = TerminationReason::MaxIterations;
};

struct VariableLayout {
  std::vector<std::string> names;  // sorted byte-wise
  std::map<std::string, std::size_t> index;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> local_dims;
  std::size_t total_dim = 0;
  // Per layout index: the variable's id in the problem it was built from.
  std::vector<std::size_t> variable_ids;
  // Per factor of the problem, in insertion order: the layout index of each of
  // its variables, in the factor's name order.
  std::vector<std::vector<std::size_t>> factor_vars;

  static VariableLayout from_problem(const Problem& problem);
};

// Dense normal equations: h is n x n row-major, g has n entries.
struct NormalEquations {
  std::vector<float> h;
  std::vector<float> g;
};

struct LinearSystemBuilder {
  [[nodiscard]] static std::expected<NormalEquations, OptimizerError> build(const Problem& problem,
                                                                            const VariableLayout& layout);
};

struct LevenbergMarquardt {
  std::size_t max_iterations = 100;
  float initial_lambda = 1e-3f;
  float max_lambda = 1e10f;
  float lambda_factor = 10.0f;
  float cost_tolerance = 1e-6f;
  float gradient_tolerance = 1e-6f;

  // (H + lambda I) delta = -g by LU with partial pivoting (first largest pivot;
  // an all-zero column is skipped); an exactly zero U diagonal fails with
  // "LU solve failed".
  [[nodiscard]] static std::expected<std::vector<float>, OptimizerError> solve_damped_system(
      std::vector<float> h, const std::vector<float>& g, std::size_t n, float lambda);
  // Applies delta to every variable of the layout, which must have been built
  // from this problem (its variables are addressed by id); returns the new
  // total cost (+inf when evaluating it reports invalid parameters or
  // numerical instability) and the previous values, in layout order.
  [[nodiscard]] static std::expected<std::pair<float, std::vector<std::vector<float>>>, OptimizerError> apply_step(
      Problem& problem, const VariableLayout& layout, const std::vector<float>& delta);
  // Puts the values of `backup` (layout order) back into the variables.
  [[nodiscard]] static std::expected<void, OptimizerError> revert_step(Problem& problem, const VariableLayout& layout,
                                                                       std::vector<std::vector<float>> backup);

  [[nodiscard]] std::expected<OptimizerResult, OptimizerError> optimize(Problem& problem) const;

  // The damped iteration of `optimize` from the current state of `system`,
  // whose total cost is `cost` and whose update has `dim` coordinates. The
  // system provides
  //   std::expected<NormalEquations, OptimizerError> normal_equations();
  //   std::expected<float, OptimizerError> try_step(const std::vector<float>& delta);
  //       applies delta and returns the new total cost (+inf when the cost
  //       cannot be evaluated there);
  //   std::expected<void, OptimizerError> undo_step();  // back to before try_step
  // `optimize` runs it over a Problem; a caller with a fixed problem shape can
  // run it over its own evaluation of the same sums.
  template <class System>
  [[nodiscard]] std::expected<OptimizerResult, OptimizerError> iterate(System& system, std::size_t dim,
                                                                       float cost) const;

 private:
  static float norm(std::span<const float> v) {
    float s = 0.0f;
    for (float x : v) s += x * x;
    return std::sqrt(s);
  }
};

template <class System>
std::expected<OptimizerResult, OptimizerError> LevenbergMarquardt::iterate(System& system, std::size_t dim,
                                                                           float cost) const {
  if (max_iterations == 0) return OptimizerResult{0, cost, TerminationReason::MaxIterations};
  float lambda = initial_lambda;
  std::size_t i = 0;
  while (i < max_iterations) {
    auto ne = system.normal_equations();
    if (!ne) return std::unexpected(ne.error());
    if (norm(ne->g) < gradient_tolerance) return OptimizerResult{i, cost, TerminationReason::GradientTolerance};
    auto delta = solve_damped_system(std::move(ne->h), ne->g, dim, lambda);
    if (!delta) return std::unexpected(delta.error());
    if (norm(*delta) < 1e-6f) return OptimizerResult{i, cost, TerminationReason::Converged};
    auto step = system.try_step(*delta);
    if (!step) return std::unexpected(step.error());
    const float new_cost = *step;
    const float change = std::fabs(cost - new_cost);
    const float rel = cost > 0.0f ? change / cost : change;
    if (rel < cost_tolerance) return OptimizerResult{i + 1, new_cost, TerminationReason::Converged};
    if (!(cost - new_cost > 0.0f)) {
      if (auto undone = system.undo_step(); !undone) return std::unexpected(undone.error());
      lambda *= lambda_factor;
      ++i;
      if (lambda > max_lambda) return OptimizerResult{i, cost, TerminationReason::LambdaExceeded};
    } else {
      lambda = std::max(lambda / lambda_factor, 1e-10f);
      cost = new_cost;
      ++i;
    }
  }
  return OptimizerResult{max_iterations, cost, TerminationReason::MaxIterations};
}

}  // namespace mivra::algebra
