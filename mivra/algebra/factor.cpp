/*
 * Implements the cost model of a small least-squares solver: manifold updates, robust losses,
 * error texts and the problem that ties variables to residual terms. Variables must be added
 * before the factors that read them, because add_factor turns names into positions at once. A cost
 * evaluation then follows those positions to views of the stored values, lets the factor compute
 * its residual and passes the squared norm through the factor's loss, if it has one. Failures
 * travel back as values in std::expected, each layer wrapping the error below it.
 */
#include "mivra/algebra/factor.hpp"

#include <array>
#include <cmath>

#include "mivra/algebra/lie.hpp"
#include "mivra/core/fmt.hpp"

namespace mivra::algebra {

std::string FactorError::message() const {
  switch (kind_) {
    case Kind::DimensionMismatch:
      return core::format("Dimension mismatch: expected {}, got {}", expected_, got_);
    case Kind::JacobianComputation:
      return "Jacobian computation failed: " + text_;
    case Kind::InvalidParameters:
      return "Invalid parameters: " + text_;
    case Kind::NumericalInstability:
      return "Numerical instability: " + text_;
  }
  // The switch handles every enumerator, so this is reached only with a value outside the enum;
  // without a default label the compiler can warn when a new kind is left out.
  return {};
}

std::string ProblemError::message() const {
  switch (kind_) {
    case Kind::VariableAlreadyExists:
      return "Variable '" + name_ + "' already exists";
    case Kind::VariableNotFound:
      return "Variable '" + name_ + "' not found";
    case Kind::DimensionMismatch:
      return core::format("Dimension mismatch: expected {}, got {}", expected_, got_);
    case Kind::FactorEvaluation:
      // factor_ is set by the one factory that creates this kind, so the dereference has a value.
      return "Factor evaluation failed: " + factor_->message();
  }
  return {};
}

std::string ParamError::message() const {
  switch (kind_) {
    case Kind::GlobalSizeMismatch:
      return core::format("global parameter block has wrong size: expected {}, got {}", expected_, got_);
    case Kind::LocalSizeMismatch:
      return core::format("local update has wrong size: expected {}, got {}", expected_, got_);
    case Kind::OutputSizeMismatch:
      return core::format("output buffer has wrong size: expected {}, got {}", expected_, got_);
  }
  return {};
}

// Counts stored numbers, not degrees of freedom: an SO3 variable stores a four-value quaternion
// but moves in three directions, so its step has local_size() = 3.
std::size_t VariableType::global_size() const {
  switch (kind_) {
    case Kind::Euclidean: return n_;
    case Kind::SE3: return 7;
    case Kind::SE2: return 4;
    case Kind::SO3: return 4;
    case Kind::SO2: return 2;
  }
  return 0;
}

std::size_t VariableType::local_size() const {
  switch (kind_) {
    case Kind::Euclidean: return n_;
    case Kind::SE3: return 6;
    case Kind::SE2: return 3;
    case Kind::SO3: return 3;
    case Kind::SO2: return 1;
  }
  return 0;
}

std::expected<void, ParamError> VariableType::plus(std::span<const float> x, std::span<const float> d,
                                                   std::span<float> out) const {
  const std::size_t g = global_size(), l = local_size();
  if (x.size() < g) return std::unexpected(ParamError::global_size_mismatch(g, x.size()));
  if (d.size() < l) return std::unexpected(ParamError::local_size_mismatch(l, d.size()));
  if (out.size() < g) return std::unexpected(ParamError::output_size_mismatch(g, out.size()));
  switch (kind_) {
    case Kind::Euclidean:
      for (std::size_t i = 0; i < g; ++i) out[i] = x[i] + d[i];
      break;
    case Kind::SE3: {
      // The SE3 quaternion has w first, unlike the SO3 kind below, which has w last.
      const auto p = SE3F32::from_params(x).retract(d).params();
      for (std::size_t i = 0; i < 7; ++i) out[i] = p[i];
      break;
    }
    case Kind::SE2: {
      // Dividing by the length removes drift from the stored cosine and sine, so (2, 0) acts as
      // (1, 0). The pair must not be (0, 0).
      const float nrm = std::sqrt(x[0] * x[0] + x[1] * x[1]);
      const float ch = x[0] / nrm, sh = x[1] / nrm;
      const float th = d[2];
      const float s = std::sin(th), c = std::cos(th);
      float a, b;
      // At th = 0 the quotients below would be 0/0; the leading series terms give a = 1 and b = 0,
      // a straight step.
      if (std::fabs(th) < 1e-8f) {
        a = 1.0f - th * th / 6.0f;
        b = th / 2.0f;
      } else {
        a = s / th;
        b = (1.0f - c) / th;
      }
      // Integrates the step along the arc of the turn. For d = (1, 0, pi/2), a and b are both
      // about 0.637, so the local motion is (0.637, 0.637) instead of (1, 0).
      const float u0 = a * d[0] - b * d[1], u1 = b * d[0] + a * d[1];
      out[0] = c * ch - s * sh;
      out[1] = c * sh + s * ch;
      // The local motion is turned by the old heading, because the step is composed on the right
      // of the current pose.
      out[2] = x[2] + ch * u0 - sh * u1;
      out[3] = x[3] + sh * u0 + ch * u1;
      break;
    }
    case Kind::SO3: {
      const float nrm = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
      const SO3F32 q = SO3F32::from_xyzw(x[0] / nrm, x[1] / nrm, x[2] / nrm, x[3] / nrm);
      const float th2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const float th = std::sqrt(th2);
      float a, b;
      // Half-angle form of the quaternion exponential: a scales d into the vector part and b is w.
      // A quarter turn about z gives a = 0.450, so z = w = 0.707. Near zero the series avoids
      // dividing by th.
      if (th >= 1e-8f) {
        a = std::sin(th / 2.0f) / th;
        b = std::cos(th / 2.0f);
      } else {
        a = 0.5f - th2 / 48.0f;
        b = 1.0f - th2 / 8.0f;
      }
      // Multiplying on the right applies the step in the variable's own frame; swapping the
      // operands would change what d means.
      const SO3F32 r = q * SO3F32::from_xyzw(a * d[0], a * d[1], a * d[2], b);
      for (std::size_t i = 0; i < 4; ++i) out[i] = r.q[i];
      break;
    }
    case Kind::SO2: {
      const float nrm = std::sqrt(x[0] * x[0] + x[1] * x[1]);
      const float ch = x[0] / nrm, sh = x[1] / nrm;
      const float s = std::sin(d[0]), c = std::cos(d[0]);
      // Angle addition: (ch, sh) turned by d[0], so no angle has to be recovered or wrapped.
      out[0] = ch * c - sh * s;
      out[1] = ch * s + sh * c;
      break;
    }
  }
  return {};
}

std::expected<void, ParamError> VariableType::apply_plus(std::vector<float>& values, std::span<const float> d) const {
  // Euclidean variables can have any length and would not fit the fixed buffer below, so they are
  // updated directly. Both sizes are checked before the first write, which keeps values unchanged
  // on error.
  if (kind_ == Kind::Euclidean) {
    if (values.size() < n_) return std::unexpected(ParamError::global_size_mismatch(n_, values.size()));
    if (d.size() < n_) return std::unexpected(ParamError::local_size_mismatch(n_, d.size()));
    for (std::size_t i = 0; i < n_; ++i) values[i] += d[i];
    return {};
  }
  // The manifold kinds hold at most seven values: the result is built on the
  // stack and copied into the variable's own buffer.
  std::array<float, 7> next{};
  const std::size_t g = global_size();
  auto r = plus(values, d, std::span<float>(next.data(), g));
  if (!r) return r;
  values.assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(g));
  return {};
}

// A robust scale must be a positive finite number; NaN and infinity would turn
// every weight into NaN.
std::expected<HuberLoss, FactorError> HuberLoss::create(float delta) {
  // The negated comparison also rejects NaN, for which delta > 0 is false.
  if (!(delta > 0.0f) || !std::isfinite(delta))
    return std::unexpected(FactorError::invalid_parameters("Huber delta must be positive"));
  return HuberLoss(delta);
}

float HuberLoss::rho(float s) const {
  const float r = std::sqrt(s);
  // Quadratic up to delta, linear in r beyond it. The subtracted delta^2 joins the two branches:
  // at r = delta both give delta^2. With delta = 1 and s = 4, r = 2 and the cost is 3.
  return r <= delta_ ? s : 2.0f * delta_ * r - delta_ * delta_;
}

// This is the derivative of rho with respect to s, so rho and weight must be changed together.
// With delta = 1 and s = 4 it is 0.5.
float HuberLoss::weight(float s) const { return s <= delta_ * delta_ ? 1.0f : delta_ / std::sqrt(s); }

std::expected<CauchyLoss, FactorError> CauchyLoss::create(float scale) {
  if (!(scale > 0.0f) || !std::isfinite(scale))
    return std::unexpected(FactorError::invalid_parameters("Cauchy scale must be positive"));
  return CauchyLoss(scale);
}

float CauchyLoss::rho(float s) const {
  const float c2 = scale_ * scale_;
  // log1p keeps precision when s is much smaller than c2, where 1 + s / c2 would round to 1.
  return c2 * std::log1p(s / c2);
}

// The derivative of rho with respect to s, falling from 1 at s = 0 to 0.5 at s = scale^2.
float CauchyLoss::weight(float s) const { return 1.0f / (s / (scale_ * scale_) + 1.0f); }

std::expected<void, ProblemError> Problem::add_variable(Variable variable, std::vector<float> initial) {
  // Both checks come before any change, so a refused variable leaves the problem as it was. A
  // duplicate name is reported ahead of a wrong size.
  if (ids_.contains(variable.name)) return std::unexpected(ProblemError::already_exists(variable.name));
  const std::size_t g = variable.variable_type.global_size();
  if (initial.size() != g) return std::unexpected(ProblemError::dimension_mismatch(g, initial.size()));
  variable.values = std::move(initial);
  // The id is the position the variable is about to take, and the name must be copied into the map
  // before the next line moves the variable away.
  ids_.emplace(variable.name, variables_.size());
  variables_.push_back(std::move(variable));
  return {};
}

std::expected<void, ProblemError> Problem::add_factor(std::unique_ptr<Factor> factor, std::vector<std::string> names) {
  std::vector<std::size_t> ids;
  ids.reserve(names.size());
  // All names are resolved before the factor is stored, so one unknown name leaves no partial
  // entry; the refused factor is destroyed with the argument.
  for (const auto& n : names) {
    const auto id = id_of(n);
    if (!id) return std::unexpected(ProblemError::not_found(n));
    ids.push_back(*id);
  }
  factors_.push_back({std::move(factor), std::move(names), std::move(ids)});
  return {};
}

std::optional<std::size_t> Problem::id_of(const std::string& name) const {
  const auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

const Variable* Problem::find(const std::string& name) const {
  const auto id = id_of(name);
  return id ? &variables_[*id] : nullptr;
}

Variable* Problem::find(const std::string& name) {
  const auto id = id_of(name);
  return id ? &variables_[*id] : nullptr;
}

std::expected<void, ProblemError> Problem::gather_into(const FactorEntry& e,
                                                       std::vector<std::span<const float>>& out) const {
  out.clear();
  // The spans view the variables' own buffers and copy nothing; they become invalid if a buffer is
  // reallocated. Clearing out keeps its capacity for the next factor.
  for (const std::size_t id : e.ids) out.emplace_back(variables_[id].values);
  return {};
}

std::expected<std::vector<std::span<const float>>, ProblemError> Problem::gather(const FactorEntry& e) const {
  std::vector<std::span<const float>> slices;
  slices.reserve(e.names.size());
  if (auto r = gather_into(e, slices); !r) return std::unexpected(r.error());
  return slices;
}

std::expected<float, ProblemError> Problem::compute_total_cost() const {
  float cost = 0.0f;
  // Both buffers live outside the loop so that factors can reuse their memory.
  std::vector<std::span<const float>> slices;
  LinearizationResult lin;
  for (const auto& e : factors_) {
    if (auto g = gather_into(e, slices); !g) return std::unexpected(g.error());
    if (auto r = e.factor->linearize_into(slices, false, lin); !r)
      return std::unexpected(ProblemError::factor_evaluation(r.error()));
    float s = 0.0f;
    for (float r : lin.residuals) s += r * r;
    const auto loss = e.factor->get_loss();
    // The loss sees the squared norm of the whole residual, not each component. For r = (3, 4), s
    // = 25, and a Huber loss with delta = 1 adds 2 * 5 - 1 = 9.
    cost += loss ? loss->rho(s) : s;
  }
  return cost;
}

}  // namespace mivra::algebra
