#include "mivra/algebra/lm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"

namespace mivra::algebra {

std::string OptimizerError::message() const {
  switch (kind) {
    case Kind::Problem:
      return "Problem error: " + problem->message();
    case Kind::FactorEvaluation:
      return "Factor evaluation failed: " + factor->message();
    case Kind::LinearSolveFailed:
      return "Linear system solve failed: " + text;
    case Kind::MaxIterationsReached:
      return core::format("Maximum iterations ({}) reached", iterations);
    case Kind::NumericalInstability:
      return "Numerical instability: " + text;
    case Kind::ParameterUpdateFailed:
      return "Parameter update failed: " + param->message();
  }
  return {};
}

VariableLayout VariableLayout::from_problem(const Problem& problem) {
  VariableLayout l;
  for (const auto& [name, v] : problem.variables()) l.names.push_back(name);
  // Byte-wise ascending order (std::string compares as unsigned chars).
  std::stable_sort(l.names.begin(), l.names.end());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < l.names.size(); ++i) {
    const Variable& v = *problem.find(l.names[i]);
    const std::size_t d = v.variable_type.local_size();
    l.index.emplace(l.names[i], i);
    l.offsets.push_back(offset);
    l.local_dims.push_back(d);
    offset += d;
  }
  l.total_dim = offset;
  return l;
}

std::expected<NormalEquations, OptimizerError> LinearSystemBuilder::build(const Problem& problem,
                                                                          const VariableLayout& layout) {
  const std::size_t n = layout.total_dim;
  NormalEquations ne{std::vector<float>(n * n, 0.0f), std::vector<float>(n, 0.0f)};
  struct Block {
    std::size_t offset, dim, column;
  };
  std::vector<Block> blocks;
  std::vector<std::span<const float>> slices;
  LinearizationResult scratch;
  LinearizationResult* lin = &scratch;
  for (const auto& e : problem.factors()) {
    if (auto g = problem.gather_into(e, slices); !g) return std::unexpected(OptimizerError::from(g.error()));
    if (auto r = e.factor->linearize_into(slices, true, scratch); !r)
      return std::unexpected(OptimizerError::from(r.error()));
    if (!lin->jacobian) return std::unexpected(OptimizerError::from(FactorError::jacobian("Jacobian required for optimization")));
    blocks.clear();
    std::size_t expected = 0;
    for (const auto& name : e.names) {
      const std::size_t idx = layout.index.at(name);
      blocks.push_back({layout.offsets[idx], layout.local_dims[idx], expected});
      expected += layout.local_dims[idx];
    }
    if (lin->jacobian_cols != expected)
      return std::unexpected(OptimizerError::from(FactorError::dimension_mismatch(expected, lin->jacobian_cols)));
    std::vector<float>& r = lin->residuals;
    std::vector<float>& j = *lin->jacobian;
    const std::size_t rows = r.size(), cols = lin->jacobian_cols;
    if (j.size() < rows * cols) core::internal_failure("factor Jacobian shorter than its residual rows");
    if (const auto loss = e.factor->get_loss()) {
      float s = 0.0f;
      for (float v : r) s += v * v;
      const float sw = std::sqrt(loss->weight(s));
      for (float& v : r) v *= sw;
      for (std::size_t k = 0; k < rows * cols; ++k) j[k] *= sw;
    }
    for (const Block& a : blocks)
      for (const Block& b : blocks)
        for (std::size_t k = 0; k < rows; ++k) {
          const float* jk = j.data() + k * cols;
          for (std::size_t i = 0; i < a.dim; ++i) {
            const float ja = jk[a.column + i];
            float* hrow = ne.h.data() + (a.offset + i) * n + b.offset;
            for (std::size_t q = 0; q < b.dim; ++q) hrow[q] += ja * jk[b.column + q];
          }
        }
    for (const Block& a : blocks)
      for (std::size_t i = 0; i < a.dim; ++i)
        for (std::size_t k = 0; k < rows; ++k) ne.g[a.offset + i] += r[k] * j[k * cols + a.column + i];
  }
  return ne;
}

std::expected<std::vector<float>, OptimizerError> LevenbergMarquardt::solve_damped_system(std::vector<float> h,
                                                                                         const std::vector<float>& g,
                                                                                         std::size_t n, float lambda) {
  for (std::size_t i = 0; i < n; ++i) h[i * n + i] += lambda;
  std::vector<float> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = -g[i];
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // LU with partial pivoting, in place (L below the diagonal, unit diagonal).
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    float best = std::fabs(h[c * n + c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const float v = std::fabs(h[r * n + c]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (best == 0.0f) continue;  // all candidates zero: left unreduced
    if (p != c) {
      std::swap_ranges(h.begin() + c * n, h.begin() + (c + 1) * n, h.begin() + p * n);
      std::swap(perm[c], perm[p]);
    }
    const float pivot = h[c * n + c];
    for (std::size_t r = c + 1; r < n; ++r) {
      const float f = h[r * n + c] / pivot;
      h[r * n + c] = f;
      if (f == 0.0f) continue;
      for (std::size_t q = c + 1; q < n; ++q) h[r * n + q] -= f * h[c * n + q];
    }
  }
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    float acc = b[perm[i]];
    for (std::size_t q = 0; q < i; ++q) acc -= h[i * n + q] * y[q];
    y[i] = acc;
  }
  std::vector<float> x(n);
  for (std::size_t ii = n; ii-- > 0;) {
    const float d = h[ii * n + ii];
    if (d == 0.0f) return std::unexpected(OptimizerError::linear_solve_failed("LU solve failed"));
    float acc = y[ii];
    for (std::size_t q = ii + 1; q < n; ++q) acc -= h[ii * n + q] * x[q];
    x[ii] = acc / d;
  }
  return x;
}

std::expected<std::pair<float, std::vector<std::vector<float>>>, OptimizerError> LevenbergMarquardt::apply_step(
    Problem& problem, const std::vector<std::string>& names, const std::vector<float>& delta,
    const VariableLayout& layout) {
  std::vector<std::vector<float>> backup;
  backup.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Variable* v = problem.find(names[i]);
    if (!v) return std::unexpected(OptimizerError::from(ProblemError::not_found(names[i])));
    backup.push_back(v->values);
    const std::span<const float> d(delta.data() + layout.offsets[i], layout.local_dims[i]);
    auto r = v->variable_type.apply_plus(v->values, d);
    if (!r) return std::unexpected(OptimizerError::from(r.error()));
  }
  auto cost = problem.compute_total_cost();
  if (!cost) {
    const ProblemError& e = cost.error();
    if (e.kind == ProblemError::Kind::FactorEvaluation &&
        (e.factor->kind == FactorError::Kind::InvalidParameters ||
         e.factor->kind == FactorError::Kind::NumericalInstability))
      return std::pair{std::numeric_limits<float>::infinity(), std::move(backup)};
    return std::unexpected(OptimizerError::from(e));
  }
  return std::pair{*cost, std::move(backup)};
}

std::expected<void, OptimizerError> LevenbergMarquardt::revert_step(Problem& problem,
                                                                   const std::vector<std::string>& names,
                                                                   std::vector<std::vector<float>> backup) {
  for (std::size_t i = 0; i < names.size() && i < backup.size(); ++i) {
    Variable* v = problem.find(names[i]);
    if (!v) return std::unexpected(OptimizerError::from(ProblemError::not_found(names[i])));
    v->values = std::move(backup[i]);
  }
  return {};
}

namespace {

float norm(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace

std::expected<OptimizerResult, OptimizerError> LevenbergMarquardt::optimize(Problem& problem) const {
  if (problem.variables().empty()) return std::unexpected(OptimizerError::numerical_instability("No variables in problem"));
  if (problem.factors().empty()) return std::unexpected(OptimizerError::numerical_instability("No factors in problem"));
  const VariableLayout layout = VariableLayout::from_problem(problem);
  if (layout.total_dim == 0)
    return std::unexpected(OptimizerError::numerical_instability("Total parameter dimension is zero"));
  auto initial = problem.compute_total_cost();
  if (!initial) return std::unexpected(OptimizerError::from(initial.error()));
  float cost = *initial;
  if (max_iterations == 0) return OptimizerResult{0, cost, TerminationReason::MaxIterations};

  float lambda = initial_lambda;
  std::size_t i = 0;
  while (i < max_iterations) {
    auto ne = LinearSystemBuilder::build(problem, layout);
    if (!ne) return std::unexpected(ne.error());
    if (norm(ne->g) < gradient_tolerance) return OptimizerResult{i, cost, TerminationReason::GradientTolerance};
    auto delta = solve_damped_system(std::move(ne->h), ne->g, layout.total_dim, lambda);
    if (!delta) return std::unexpected(delta.error());
    if (norm(*delta) < 1e-6f) return OptimizerResult{i, cost, TerminationReason::Converged};
    auto step = apply_step(problem, layout.names, *delta, layout);
    if (!step) return std::unexpected(step.error());
    const float new_cost = step->first;
    const float change = std::fabs(cost - new_cost);
    const float rel = cost > 0.0f ? change / cost : change;
    if (rel < cost_tolerance) return OptimizerResult{i + 1, new_cost, TerminationReason::Converged};
    if (!(cost - new_cost > 0.0f)) {
      auto rv = revert_step(problem, layout.names, std::move(step->second));
      if (!rv) return std::unexpected(rv.error());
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
