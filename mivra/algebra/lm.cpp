/*
 * Minimises the total cost of a Problem with damped normal equations. A VariableLayout gives every
 * variable a slot in one tangent vector, LinearSystemBuilder sums the factors' weighted J^T J and
 * J^T r into those slots, and solve_damped_system turns such a system into a step. ProblemSystem
 * offers linearising, trying and undoing a step to LevenbergMarquardt::iterate, which optimize
 * calls after checking the problem. Gradient, step and backup share the layout's slot order, so
 * one layout must serve them all.
 */
#include "mivra/algebra/lm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"

namespace mivra::algebra {

std::string OptimizerError::message() const {
  switch (kind_) {
    case Kind::Problem:
      return "Problem error: " + problem_->message();
    case Kind::FactorEvaluation:
      return "Factor evaluation failed: " + factor_->message();
    case Kind::LinearSolveFailed:
      return "Linear system solve failed: " + text_;
    case Kind::MaxIterationsReached:
      return core::format("Maximum iterations ({}) reached", iterations_);
    case Kind::NumericalInstability:
      return "Numerical instability: " + text_;
    case Kind::ParameterUpdateFailed:
      return "Parameter update failed: " + param_->message();
  }
  return {};
}

namespace {

// H block += sum over rows k of ja[k]^T jb[k] (ja, jb: the block's columns of
// row-major J with `cols` columns). Each element adds its row terms in row
// order, one rounding per addition, as the row-by-row definition does.
template <std::size_t A, std::size_t B>
void accumulate_block(float* __restrict h, std::size_t n, const float* ja, const float* jb, std::size_t cols,
                      std::size_t rows) {
  // Four columns at a time in a vector register (lane-wise IEEE operations,
  // the same roundings as the scalar loop), the rest one by one.
  using V4 = float __attribute__((vector_size(16)));
  // Columns covered by whole registers: B = 6 gives 4 and leaves 2 for the scalar loops, while B =
  // 3 gives 0 and is handled by scalars alone.
  constexpr std::size_t kVec = B / 4 * 4;
  for (std::size_t i = 0; i < A; ++i) {
    float* hi = h + i * n;
    // The extra element keeps the array size above zero when B < 4.
    V4 vacc[kVec / 4 + 1];
    float acc[B];
    // Starting from the values already in h continues the running sum across factors; summing the
    // block apart and adding it afterwards could round differently. memcpy copes with addresses
    // not aligned to 16 bytes.
    for (std::size_t q = 0; q < kVec; q += 4) std::memcpy(&vacc[q / 4], hi + q, sizeof(V4));
    for (std::size_t q = kVec; q < B; ++q) acc[q] = hi[q];
    for (std::size_t k = 0; k < rows; ++k) {
      const float s = ja[k * cols + i];
      const float* jk = jb + k * cols;
      const V4 sv = {s, s, s, s};
      for (std::size_t q = 0; q < kVec; q += 4) {
        V4 jv;
        std::memcpy(&jv, jk + q, sizeof(V4));
        vacc[q / 4] += sv * jv;
      }
      for (std::size_t q = kVec; q < B; ++q) acc[q] += s * jk[q];
    }
    for (std::size_t q = 0; q < kVec; q += 4) std::memcpy(hi + q, &vacc[q / 4], sizeof(V4));
    for (std::size_t q = kVec; q < B; ++q) hi[q] = acc[q];
  }
}

// g += J_a^T r, each entry summing its row terms in row order.
template <std::size_t A>
void accumulate_gradient(float* __restrict g, const float* r, const float* ja, std::size_t cols, std::size_t rows) {
  float acc[A];
  for (std::size_t i = 0; i < A; ++i) acc[i] = g[i];
  // Rows are the outer loop, yet each acc[i] still receives its terms in row order, as in
  // accumulate_gradient_any.
  for (std::size_t k = 0; k < rows; ++k)
    for (std::size_t i = 0; i < A; ++i) acc[i] += r[k] * ja[k * cols + i];
  for (std::size_t i = 0; i < A; ++i) g[i] = acc[i];
}

void accumulate_gradient_any(float* g, const float* r, const float* ja, std::size_t cols, std::size_t rows,
                             std::size_t dim) {
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t k = 0; k < rows; ++k) g[i] += r[k] * ja[k * cols + i];
}

// Run-time counterpart of accumulate_block, also used for mixed pairs such as 6 by 3. h points at
// the block's top-left element and n is the row stride of the whole matrix.
void accumulate_block_any(float* h, std::size_t n, const float* ja, const float* jb, std::size_t cols,
                          std::size_t rows, std::size_t a_dim, std::size_t b_dim) {
  for (std::size_t k = 0; k < rows; ++k)
    for (std::size_t i = 0; i < a_dim; ++i) {
      const float s = ja[k * cols + i];
      for (std::size_t q = 0; q < b_dim; ++q) h[i * n + q] += s * jb[k * cols + q];
    }
}

}  // namespace

// Slots follow sorted names, so they do not depend on the order in which variables were added.
// With b (local size 6) as id 0 and a (local size 3) as id 1, variable_ids is {1, 0}, offsets is
// {0, 3} and total_dim is 9.
VariableLayout VariableLayout::from_problem(const Problem& problem) {
  VariableLayout l;
  const std::vector<Variable>& vars = problem.variables();
  l.variable_ids.resize(vars.size());
  for (std::size_t id = 0; id < vars.size(); ++id) l.variable_ids[id] = id;
  // Byte-wise ascending names (std::string compares as unsigned chars); names
  // are unique, so the order is total.
  std::stable_sort(l.variable_ids.begin(), l.variable_ids.end(),
                   [&](std::size_t a, std::size_t b) { return vars[a].name < vars[b].name; });
  std::vector<std::size_t> position(vars.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < l.variable_ids.size(); ++i) {
    const Variable& v = vars[l.variable_ids[i]];
    const std::size_t d = v.variable_type.local_size();
    position[l.variable_ids[i]] = i;
    l.names.push_back(v.name);
    l.index.emplace(v.name, i);
    l.offsets.push_back(offset);
    l.local_dims.push_back(d);
    offset += d;
  }
  l.total_dim = offset;
  // One entry per factor in the problem's order, holding slots in the factor's own variable order.
  // build indexes it the same way and so avoids name lookups.
  for (const auto& e : problem.factors()) {
    std::vector<std::size_t> idx;
    idx.reserve(e.ids.size());
    for (const std::size_t id : e.ids) idx.push_back(position[id]);
    l.factor_vars.push_back(std::move(idx));
  }
  return l;
}

// Returns the full dense H, n by n in row-major order, with the gradient. The first error ends the
// build and drops the partial sums.
std::expected<NormalEquations, OptimizerError> LinearSystemBuilder::build(const Problem& problem,
                                                                          const VariableLayout& layout) {
  const std::size_t n = layout.total_dim;
  NormalEquations ne{std::vector<float>(n * n, 0.0f), std::vector<float>(n, 0.0f)};
  struct Block {
    std::size_t offset, dim, column;
  };
  std::vector<Block> blocks;
  std::vector<std::span<const float>> slices;
  // One result object serves every factor so its buffers can be reused. The loss scaling below
  // edits it in place, so linearize_into has to write it afresh for each factor.
  LinearizationResult scratch;
  LinearizationResult* lin = &scratch;
  const auto& factors = problem.factors();
  for (std::size_t f = 0; f < factors.size(); ++f) {
    const auto& e = factors[f];
    if (auto g = problem.gather_into(e, slices); !g) return std::unexpected(OptimizerError::from(g.error()));
    if (auto r = e.factor->linearize_into(slices, true, scratch); !r)
      return std::unexpected(OptimizerError::from(r.error()));
    if (!lin->jacobian) return std::unexpected(OptimizerError::from(FactorError::jacobian("Jacobian required for optimization")));
    blocks.clear();
    // Running column count: each block of J starts where the previous one ended, in the factor's
    // order rather than the layout's. Sizes 6 and 3 give columns 0 and 6 and a total of 9, which
    // must equal jacobian_cols.
    std::size_t expected = 0;
    for (std::size_t v = 0; v < e.names.size(); ++v) {
      std::size_t idx;
      if (f < layout.factor_vars.size()) {
        idx = layout.factor_vars[f][v];
      } else {  // a factor added after the layout was built
        const auto it = layout.index.find(e.names[v]);
        if (it == layout.index.end())
          return std::unexpected(OptimizerError::from(ProblemError::not_found(e.names[v])));
        idx = it->second;
      }
      blocks.push_back({layout.offsets[idx], layout.local_dims[idx], expected});
      expected += layout.local_dims[idx];
    }
    if (lin->jacobian_cols != expected)
      return std::unexpected(OptimizerError::from(FactorError::dimension_mismatch(expected, lin->jacobian_cols)));
    std::vector<float>& r = lin->residuals;
    std::vector<float>& j = *lin->jacobian;
    const std::size_t rows = r.size(), cols = lin->jacobian_cols;
    // The loops below read rows * cols values through raw pointers, so a shorter buffer must stop
    // here. A longer one passes and its tail is ignored.
    if (j.size() < rows * cols) core::internal_failure("factor Jacobian shorter than its residual rows");
    if (const auto loss = e.factor->get_loss()) {
      // Scaling both r and J by the square root of the weight multiplies J^T J and J^T r by the
      // weight itself. s has to be taken before r changes. For r = (3, 4), s is 25; a weight of
      // 0.04 would give sw = 0.2 and r = (0.6, 0.8).
      float s = 0.0f;
      for (float v : r) s += v * v;
      const float sw = std::sqrt(loss->weight(s));
      for (float& v : r) v *= sw;
      for (std::size_t k = 0; k < rows * cols; ++k) j[k] *= sw;
    }
    // Ordered pairs are visited, so both (a, b) and (b, a) are filled and H needs no mirroring
    // afterwards.
    for (const Block& a : blocks)
      for (const Block& b : blocks) {
        float* h = ne.h.data() + a.offset * n + b.offset;
        const float* ja = j.data() + a.column;
        const float* jb = j.data() + b.column;
        if (a.dim == 6 && b.dim == 6) {
          accumulate_block<6, 6>(h, n, ja, jb, cols, rows);
        } else if (a.dim == 3 && b.dim == 3) {
          accumulate_block<3, 3>(h, n, ja, jb, cols, rows);
        } else {
          accumulate_block_any(h, n, ja, jb, cols, rows, a.dim, b.dim);
        }
      }
    // The gradient is stored as J^T r without a minus sign; solve_damped_system negates it.
    for (const Block& a : blocks) {
      float* g = ne.g.data() + a.offset;
      const float* ja = j.data() + a.column;
      if (a.dim == 6) {
        accumulate_gradient<6>(g, r.data(), ja, cols, rows);
      } else if (a.dim == 3) {
        accumulate_gradient<3>(g, r.data(), ja, cols, rows);
      } else {
        accumulate_gradient_any(g, r.data(), ja, cols, rows, a.dim);
      }
    }
  }
  return ne;
}

// Solves (H + lambda I) x = -g. h is taken by value because L and U overwrite it. For lambda = 0,
// H = [[0, 2], [4, 0]] and g = (-2, -4), the rows swap, perm becomes {1, 0}, y is (4, 2) and x is
// (1, 1).
std::expected<std::vector<float>, OptimizerError> LevenbergMarquardt::solve_damped_system(std::vector<float> h,
                                                                                         const std::vector<float>& g,
                                                                                         std::size_t n, float lambda) {
  for (std::size_t i = 0; i < n; ++i) h[i * n + i] += lambda;
  std::vector<float> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = -g[i];
  // perm[i] is the original row now at position i; b itself stays in place and is read through
  // perm.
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
    // The zero stays on U's diagonal, since later columns do not touch row c, and back
    // substitution then returns the error.
    if (best == 0.0f) continue;  // all candidates zero: left unreduced
    if (p != c) {
      // Whole rows move, including multipliers already stored left of column c, so L stays in step
      // with perm.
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
  // Testing before the decrement lets the unsigned index run from n - 1 down to 0.
  for (std::size_t ii = n; ii-- > 0;) {
    const float d = h[ii * n + ii];
    if (d == 0.0f) return std::unexpected(OptimizerError::linear_solve_failed("LU solve failed"));
    float acc = y[ii];
    for (std::size_t q = ii + 1; q < n; ++q) acc -= h[ii * n + q] * x[q];
    x[ii] = acc / d;
  }
  return x;
}

namespace {

// The step of apply_step into a backup whose buffers are reused from step to
// step: each variable of the layout, addressed by its id, is saved and moved
// through its manifold's plus, then the total cost is evaluated.
std::expected<float, OptimizerError> step_variables(Problem& problem, const VariableLayout& layout,
                                                    const std::vector<float>& delta,
                                                    std::vector<std::vector<float>>& backup) {
  const std::size_t count = layout.variable_ids.size();
  backup.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t id = layout.variable_ids[i];
    if (id >= problem.variables().size())
      return std::unexpected(OptimizerError::from(ProblemError::not_found(layout.names[i])));
    Variable& v = problem.variable(id);
    backup[i].assign(v.values.begin(), v.values.end());
    const std::span<const float> d(delta.data() + layout.offsets[i], layout.local_dims[i]);
    if (auto r = v.variable_type.apply_plus(v.values, d); !r) return std::unexpected(OptimizerError::from(r.error()));
  }
  auto cost = problem.compute_total_cost();
  if (!cost) {
    const ProblemError& e = cost.error();
    // A trial point with either of these failures counts as infinitely costly rather than as an
    // error, so a caller comparing costs can reject it and restore. The variables keep their
    // stepped values until then.
    if (e.kind() == ProblemError::Kind::FactorEvaluation &&
        (e.factor_error()->kind() == FactorError::Kind::InvalidParameters ||
         e.factor_error()->kind() == FactorError::Kind::NumericalInstability))
      return std::numeric_limits<float>::infinity();
    return std::unexpected(OptimizerError::from(e));
  }
  return *cost;
}

// Puts the saved values back; swapping keeps both buffers for the next step.
std::expected<void, OptimizerError> restore_variables(Problem& problem, const VariableLayout& layout,
                                                      std::vector<std::vector<float>>& backup) {
  for (std::size_t i = 0; i < layout.variable_ids.size() && i < backup.size(); ++i) {
    const std::size_t id = layout.variable_ids[i];
    if (id >= problem.variables().size())
      return std::unexpected(OptimizerError::from(ProblemError::not_found(layout.names[i])));
    // After the swap the backup holds the stepped values, so a second restore without a new step
    // would bring them back.
    problem.variable(id).values.swap(backup[i]);
  }
  return {};
}

}  // namespace

// Uses a fresh backup for each call and hands it to the caller with the new cost. revert_step
// needs that backup and the same layout, as entries are matched by slot.
std::expected<std::pair<float, std::vector<std::vector<float>>>, OptimizerError> LevenbergMarquardt::apply_step(
    Problem& problem, const VariableLayout& layout, const std::vector<float>& delta) {
  std::vector<std::vector<float>> backup;
  auto cost = step_variables(problem, layout, delta, backup);
  if (!cost) return std::unexpected(cost.error());
  return std::pair{*cost, std::move(backup)};
}

std::expected<void, OptimizerError> LevenbergMarquardt::revert_step(Problem& problem, const VariableLayout& layout,
                                                                   std::vector<std::vector<float>> backup) {
  return restore_variables(problem, layout, backup);
}

namespace {

// A Problem as the system of LevenbergMarquardt::iterate: every variable of
// the layout stepped through its manifold's plus, the total cost re-evaluated.
class ProblemSystem {
 public:
  ProblemSystem(Problem& problem, const VariableLayout& layout) : problem_(problem), layout_(layout) {}

  std::expected<NormalEquations, OptimizerError> normal_equations() {
    return LinearSystemBuilder::build(problem_, layout_);
  }
  // backup_ holds one step only: the next try overwrites it, so a rejected step must be undone
  // before another is tried.
  std::expected<float, OptimizerError> try_step(const std::vector<float>& delta) {
    return step_variables(problem_, layout_, delta, backup_);
  }
  std::expected<void, OptimizerError> undo_step() { return restore_variables(problem_, layout_, backup_); }

 private:
  Problem& problem_;
  const VariableLayout& layout_;
  std::vector<std::vector<float>> backup_;
};

}  // namespace

// Works on the problem's variables in place. Problems without variables, factors or tangent
// dimensions are refused before any cost is computed.
std::expected<OptimizerResult, OptimizerError> LevenbergMarquardt::optimize(Problem& problem) const {
  if (problem.variables().empty()) return std::unexpected(OptimizerError::numerical_instability("No variables in problem"));
  if (problem.factors().empty()) return std::unexpected(OptimizerError::numerical_instability("No factors in problem"));
  const VariableLayout layout = VariableLayout::from_problem(problem);
  if (layout.total_dim == 0)
    return std::unexpected(OptimizerError::numerical_instability("Total parameter dimension is zero"));
  auto initial = problem.compute_total_cost();
  // A start that cannot be evaluated is an error here, whereas step_variables turns some of the
  // same failures into an infinite cost.
  if (!initial) return std::unexpected(OptimizerError::from(initial.error()));
  float cost = *initial;
  ProblemSystem system(problem, layout);
  return iterate(system, layout.total_dim, cost);
}

}  // namespace mivra::algebra
