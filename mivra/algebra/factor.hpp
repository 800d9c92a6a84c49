// A small nonlinear least-squares framework in single precision.
//
// A `Problem` holds named variables, each on the manifold given by its
// `VariableType`, and residual terms (`Factor`s) with the names of the
// variables they read; a factor may carry a shared `RobustLoss`. The total
// cost is the plain sum over factors of rho(|r|^2) (|r|^2 without a loss); no
// factor 1/2 enters. `LevenbergMarquardt` (lm.hpp) minimises it in place.
//
// Errors print their own text and nest the text of the error they wrap:
// "Factor evaluation failed: Jacobian computation failed: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mivra::algebra {

// ----- errors --------------------------------------------------------------

class FactorError {
 public:
  enum class Kind { DimensionMismatch, JacobianComputation, InvalidParameters, NumericalInstability };

  static FactorError dimension_mismatch(std::size_t expected, std::size_t got) {
    FactorError e(Kind::DimensionMismatch);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static FactorError jacobian(std::string t) { return FactorError(Kind::JacobianComputation, std::move(t)); }
  static FactorError invalid_parameters(std::string t) { return FactorError(Kind::InvalidParameters, std::move(t)); }
  static FactorError numerical_instability(std::string t) {
    return FactorError(Kind::NumericalInstability, std::move(t));
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const FactorError&, const FactorError&) = default;

 private:
  explicit FactorError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::size_t expected_ = 0, got_ = 0;  // DimensionMismatch
  std::string text_;                    // the other kinds
};

class ProblemError {
 public:
  enum class Kind { VariableAlreadyExists, VariableNotFound, DimensionMismatch, FactorEvaluation };

  static ProblemError already_exists(std::string n) { return ProblemError(Kind::VariableAlreadyExists, std::move(n)); }
  static ProblemError not_found(std::string n) { return ProblemError(Kind::VariableNotFound, std::move(n)); }
  static ProblemError dimension_mismatch(std::size_t e, std::size_t g) {
    ProblemError r(Kind::DimensionMismatch);
    r.expected_ = e;
    r.got_ = g;
    return r;
  }
  static ProblemError factor_evaluation(FactorError f) {
    ProblemError r(Kind::FactorEvaluation);
    r.factor_ = std::move(f);
    return r;
  }

  Kind kind() const { return kind_; }
  // The failed factor's error (FactorEvaluation).
  const std::optional<FactorError>& factor_error() const { return factor_; }
  std::string message() const;
  friend bool operator==(const ProblemError&, const ProblemError&) = default;

 private:
  explicit ProblemError(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;                    // VariableAlreadyExists, VariableNotFound
  std::size_t expected_ = 0, got_ = 0;  // DimensionMismatch
  std::optional<FactorError> factor_;   // FactorEvaluation
};

class ParamError {
 public:
  enum class Kind { GlobalSizeMismatch, LocalSizeMismatch, OutputSizeMismatch };

  static ParamError global_size_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::GlobalSizeMismatch, expected, got};
  }
  static ParamError local_size_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::LocalSizeMismatch, expected, got};
  }
  static ParamError output_size_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::OutputSizeMismatch, expected, got};
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const ParamError&, const ParamError&) = default;

 private:
  ParamError(Kind kind, std::size_t expected, std::size_t got) : kind_(kind), expected_(expected), got_(got) {}
  Kind kind_;
  std::size_t expected_, got_;
};

// ----- manifolds -----------------------------------------------------------

// Manifold of a variable. Stored values and update rules:
//   Euclidean(n)  n values, x + delta
//   SE3           [qw, qx, qy, qz, tx, ty, tz], SE3F32::retract (local 6)
//   SE2           [cos a, sin a, x, y] (local 3)
//   SO3           [qx, qy, qz, qw], q^ (x) exp(delta) (local 3)
//   SO2           [cos a, sin a] (local 1)
class VariableType {
 public:
  enum class Kind : std::uint8_t { Euclidean = 0, SE3 = 1, SE2 = 2, SO3 = 3, SO2 = 4 };

  static VariableType euclidean(std::size_t n) { return VariableType(Kind::Euclidean, n); }
  static VariableType se3() { return VariableType(Kind::SE3, 0); }
  static VariableType se2() { return VariableType(Kind::SE2, 0); }
  static VariableType so3() { return VariableType(Kind::SO3, 0); }
  static VariableType so2() { return VariableType(Kind::SO2, 0); }

  Kind kind() const { return kind_; }
  std::size_t global_size() const;
  std::size_t local_size() const;

  // out = x (+) delta; sizes are checked in the order x, delta, out (longer
  // slices allowed, extra values ignored).
  [[nodiscard]] std::expected<void, ParamError> plus(std::span<const float> x, std::span<const float> delta,
                                                     std::span<float> out) const;
  // values = values (+) delta in place; on error the values are unchanged.
  [[nodiscard]] std::expected<void, ParamError> apply_plus(std::vector<float>& values,
                                                           std::span<const float> delta) const;

 private:
  VariableType(Kind k, std::size_t n) : kind_(k), n_(n) {}
  Kind kind_;
  std::size_t n_;
};

struct Variable {
  VariableType variable_type;
  std::string name;
  std::vector<float> values;
};

// ----- robust losses -------------------------------------------------------

// Both operations take s = |r|^2 of one factor's residual.
class RobustLoss {
 public:
  virtual ~RobustLoss() = default;
  virtual float weight(float s) const = 0;  // IRLS weight
  virtual float rho(float s) const = 0;     // robust cost
};

class HuberLoss final : public RobustLoss {
 public:
  // delta must be positive and finite ("Huber delta must be positive").
  [[nodiscard]] static std::expected<HuberLoss, FactorError> create(float delta);
  float weight(float s) const override;
  float rho(float s) const override;
  float delta() const { return delta_; }

 private:
  explicit HuberLoss(float d) : delta_(d) {}
  float delta_;
};

class CauchyLoss final : public RobustLoss {
 public:
  // scale must be positive and finite ("Cauchy scale must be positive").
  [[nodiscard]] static std::expected<CauchyLoss, FactorError> create(float scale);
  float weight(float s) const override;
  float rho(float s) const override;
  float scale() const { return scale_; }

 private:
  explicit CauchyLoss(float c) : scale_(c) {}
  float scale_;
};

// ----- factors -------------------------------------------------------------

struct LinearizationResult {
  std::vector<float> residuals;
  // residual_dim x jacobian_cols values, row by row; absent when not asked for.
  std::optional<std::vector<float>> jacobian;
  std::size_t jacobian_cols = 0;
};

class Factor {
 public:
  virtual ~Factor() = default;
  // `values`: one slice per variable name of the factor, in its name order.
  [[nodiscard]] virtual std::expected<LinearizationResult, FactorError> linearize(
      std::span<const std::span<const float>> values, bool want_jacobian) const = 0;
  virtual std::size_t residual_dim() const = 0;
  virtual std::size_t num_variables() const = 0;
  virtual std::size_t variable_local_dim(std::size_t i) const = 0;
  virtual std::size_t total_local_dim() const {
    std::size_t s = 0;
    for (std::size_t i = 0; i < num_variables(); ++i) s += variable_local_dim(i);
    return s;
  }
  virtual std::shared_ptr<const RobustLoss> get_loss() const { return nullptr; }

  // `linearize` into a result whose buffers the caller reuses across factors
  // (the solver's hot path). The default forwards to `linearize`; a factor may
  // override it to fill `out` without allocating. Same values either way.
  [[nodiscard]] virtual std::expected<void, FactorError> linearize_into(std::span<const std::span<const float>> values,
                                                                        bool want_jacobian,
                                                                        LinearizationResult& out) const {
    auto r = linearize(values, want_jacobian);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
};

// ----- problem -------------------------------------------------------------

// Variables are held in insertion order and addressed by their position there
// (their id); names are resolved to ids once, when a factor is added, and
// serve only lookups by name, messages and the solver's ordering rule.
class Problem {
 public:
  struct FactorEntry {
    std::unique_ptr<Factor> factor;
    std::vector<std::string> names;
    // The ids of the named variables, in the factor's name order.
    std::vector<std::size_t> ids;
  };

  // The variable's own `values` are ignored; `initial` must hold exactly its
  // global size.
  [[nodiscard]] std::expected<void, ProblemError> add_variable(Variable variable, std::vector<float> initial);
  // Every name must already be a variable.
  [[nodiscard]] std::expected<void, ProblemError> add_factor(std::unique_ptr<Factor> factor,
                                                             std::vector<std::string> names);
  [[nodiscard]] std::expected<float, ProblemError> compute_total_cost() const;

  const std::vector<FactorEntry>& factors() const { return factors_; }
  // In insertion order: a variable's id is its position here.
  const std::vector<Variable>& variables() const { return variables_; }
  const Variable& variable(std::size_t id) const { return variables_[id]; }
  Variable& variable(std::size_t id) { return variables_[id]; }
  std::optional<std::size_t> id_of(const std::string& name) const;
  // By name; the pointer stays valid until the next add_variable.
  const Variable* find(const std::string& name) const;
  Variable* find(const std::string& name);

  // The value slices of an entry's variables, in its name order.
  [[nodiscard]] std::expected<std::vector<std::span<const float>>, ProblemError> gather(const FactorEntry& e) const;
  // The same into a reused vector.
  [[nodiscard]] std::expected<void, ProblemError> gather_into(const FactorEntry& e,
                                                              std::vector<std::span<const float>>& out) const;

 private:
  std::vector<FactorEntry> factors_;
  std::vector<Variable> variables_;
  std::map<std::string, std::size_t> ids_;
};

}  // namespace mivra::algebra
