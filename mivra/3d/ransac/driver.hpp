// The generic hypothesise-and-verify loop of the geometry code (namespace
// mivra::g3d; the directory is mivra/3d).
//
// `run_with_rng(estimator, consensus, sampler, data, config, rng)` draws
// minimal samples with the sampler, fits candidate models, scores every
// candidate against all correspondences (inlier: squared residual strictly
// below the consensus threshold; score = inlier count), keeps the best (a tie
// keeps the earlier model), shortens its budget from the best inlier ratio
// (adaptive bound), can reject candidates early with a sequential probability
// ratio test (SPRT, evaluation order drawn from `rng`), can refit on the
// current inliers every `lo_every` improvements (local optimisation) and ends
// with a refit on the best model's inliers (where an equal count replaces the
// model). It never fails: a run without an accepted candidate returns no
// model. All scratch is allocated once per run; masks are swapped, not copied.
//
// An estimator is any type with
//   using Match = ...; using Model = ...;
//   static constexpr std::size_t kSampleSize;                      // <= 8
//   void fit(std::span<const Match>, std::vector<Model>& out) const;   // appends
//   void refit(std::span<const Match>, std::vector<Model>& out) const; // appends
//   void residual_batch(const Model&, std::span<const Match>, std::span<double> out) const;
//   double residual(const Model&, const Match&) const;             // squared
// Producing no candidate is an estimator's way of failing.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mivra/core/internal.hpp"
#include "mivra/core/rng.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::g3d {

// One 3-D to 2-D correspondence: world point, then pixel.
struct Match2d3d {
  double world[3];
  double image[2];
};

// One two-view correspondence: point in view 1, then in view 2.
struct Match2d2d {
  double x1[2];
  double x2[2];
};

template <typename E>
concept Estimator = requires(const E& e, std::span<const typename E::Match> data, std::vector<typename E::Model>& out,
                             const typename E::Model& m, std::span<double> res) {
  { E::kSampleSize } -> std::convertible_to<std::size_t>;
  e.fit(data, out);
  e.refit(data, out);
  e.residual_batch(m, data, res);
  { e.residual(m, data[0]) } -> std::convertible_to<double>;
};

// Inlier rule: squared residual strictly below `threshold_sq`.
struct ThresholdConsensus {
  double threshold_sq = 0;
};

// Uniform minimal samples from its own seeded generator.
class UniformSampler {
 public:
  explicit UniformSampler(core::ChaCha12 rng) : rng_(std::move(rng)) {}
  // Fills `out` (k = out.size() slots, at most eight written) with k distinct
  // indices in [0, n), in Floyd's order. k > n throws InternalFailure.
  void sample(std::size_t n, std::span<std::size_t> out) {
    const auto picked = rng_.sample_distinct(n, out.size());
    const std::size_t m = std::min<std::size_t>(out.size(), 8);
    for (std::size_t i = 0; i < m; ++i) out[i] = picked[i];
  }
  core::ChaCha12& rng() { return rng_; }

 private:
  core::ChaCha12 rng_;
};

struct RansacConfig {
  bool use_sprt = false;
  double sprt_epsilon = 0.5;  // prior inlier ratio
  double sprt_delta = 0.01;   // decision level
  double sprt_scale_a = 1.0;
  double sprt_scale_b = 1.0;
  double confidence = 0.999;
  double threshold_sq = 16.0;  // squared residual threshold used by the SPRT
  std::uint32_t max_iterations = 1000;
  std::uint32_t lo_every = 0;  // 0 disables local optimisation
};

template <typename Model>
struct RansacOutput {
  std::optional<Model> model;
  std::vector<std::uint8_t> inliers;  // one 0/1 per correspondence; empty without a model
  double score = -std::numeric_limits<double>::infinity();
  std::uint32_t num_iters = 0;
};

namespace ransac_detail {

// w^s by binary powering (the rounding of an integer power routine).
inline double powi(double a, std::size_t b) {
  double r = 1.0;
  for (;;) {
    if (b & 1) r *= a;
    b >>= 1;
    if (b == 0) break;
    a *= a;
  }
  return r;
}

// The adaptive iteration bound after a model with `count` inliers of n.
inline std::uint32_t updated_bound(std::uint32_t bound, std::size_t count, std::size_t n, std::size_t s,
                                   double ln_p) {
  const double w = static_cast<double>(count) / static_cast<double>(n);
  if (!(w > 0)) return bound;
  const double ws = powi(w, s);
  if (ws >= 1.0) return 1;
  const double l = std::log(1.0 - ws);
  if (!(l < 0) || !std::isfinite(l)) return bound;
  const double big_n = ln_p / l;
  if (!(std::isfinite(big_n) && big_n > 0)) return bound;
  const std::uint32_t c = core::saturate_cast<std::uint32_t>(std::ceil(big_n));
  return std::min(bound, std::max<std::uint32_t>(1, std::min(bound, c)));
}

inline std::size_t form_mask(std::span<const double> residuals, double threshold_sq, std::vector<std::uint8_t>& mask) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const std::uint8_t in = residuals[i] < threshold_sq ? 1 : 0;
    mask[i] = in;
    count += in;
  }
  return count;
}

}  // namespace ransac_detail

template <Estimator E, typename Rng>
RansacOutput<typename E::Model> run_with_rng(const E& estimator, ThresholdConsensus consensus, UniformSampler& sampler,
                                             std::span<const typename E::Match> data, const RansacConfig& config,
                                             Rng& rng) {
  using Model = typename E::Model;
  using Match = typename E::Match;
  constexpr std::size_t s = E::kSampleSize;
  static_assert(s >= 1 && s <= 8, "minimal samples hold one to eight correspondences");
  const std::size_t n = data.size();
  RansacOutput<Model> out;
  if (n < s || config.max_iterations == 0) return out;

  std::vector<double> residuals(n, 0.0);
  std::vector<std::uint8_t> best_mask(n, 0), work_mask(n, 0);
  std::array<std::size_t, s> sample_idx{};
  std::vector<Match> sample;
  sample.reserve(s);
  std::vector<Model> candidates;
  candidates.reserve(10);
  std::vector<Match> lo_inliers;
  std::vector<Model> refit_candidates;
  std::vector<std::size_t> order;

  double p = config.confidence;
  if (!(p > 0)) p = 0;
  if (p > 0.999999999999) p = 0.999999999999;
  const double ln_p = std::log(1.0 - p);

  const bool sprt = config.use_sprt && std::isfinite(config.sprt_epsilon) && std::isfinite(config.sprt_delta) &&
                    std::isfinite(config.sprt_scale_a) && std::isfinite(config.sprt_scale_b) &&
                    config.sprt_epsilon > 0 && config.sprt_epsilon < 1 && config.sprt_delta > 0 &&
                    config.sprt_delta < 1 && config.sprt_scale_a > 0 && config.sprt_scale_b > 0;
  double decision = 0, eps0 = 0;
  std::size_t min_test = 0;
  if (sprt) {
    const double f = (config.sprt_scale_b > 0 && config.sprt_scale_a > config.sprt_scale_b)
                         ? (config.sprt_scale_a - config.sprt_scale_b) / config.sprt_scale_b
                         : 1.0;
    decision = std::log(0.95 / config.sprt_delta) * f;
    eps0 = std::min(config.sprt_epsilon, 0.3);
    min_test = std::max<std::size_t>(4 * s, n / 4);
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
  }

  std::uint32_t bound = config.max_iterations;
  std::uint32_t it = 0;
  std::uint32_t improvements = 0;
  std::optional<Model> best_model;
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_count = 0;

  // Full evaluation of `m` into the residual array and the working mask.
  auto evaluate = [&](const Model& m) {
    estimator.residual_batch(m, data, std::span<double>(residuals));
    return ransac_detail::form_mask(residuals, consensus.threshold_sq, work_mask);
  };
  auto accept = [&](Model& m, std::size_t count) {
    const double score = static_cast<double>(count);
    if (!(score > best)) return false;
    best_model = std::move(m);
    std::swap(work_mask, best_mask);
    best = score;
    best_count = count;
    if (count > 0) bound = ransac_detail::updated_bound(bound, count, n, s, ln_p);
    return true;
  };
  // SPRT walk; true when the candidate completed (all residuals filled).
  auto sprt_passes = [&](const Model& m) {
    double eps_hat = best_count >= s ? std::clamp(static_cast<double>(best_count) / static_cast<double>(n), 0.05, 0.95)
                                     : eps0;
    eps_hat = std::clamp(eps_hat, 1e-10, 0.9999999999);
    const double lambda_in = std::log(0.05 / eps_hat);
    const double lambda_out = std::log(0.95 / (1.0 - eps_hat));
    if (it % 16 == 0) rng.shuffle(std::span<std::size_t>(order));
    const std::size_t o = rng.bounded_index(n);
    double llr = 0;
    std::size_t tested = 0;
    bool tripped = false;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t pos = o + k;
      if (pos >= n) pos -= n;
      const std::size_t idx = order[pos];
      const double r = estimator.residual(m, data[idx]);
      residuals[idx] = r;
      if (!tripped) {
        llr += r < config.threshold_sq ? lambda_in : lambda_out;
        ++tested;
        if (llr > decision) {
          tripped = true;
          if (best_count >= s || tested >= min_test) return false;
        }
      }
    }
    return true;
  };
  auto collect_inliers = [&](const std::vector<std::uint8_t>& mask) {
    lo_inliers.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (mask[i]) lo_inliers.push_back(data[i]);
  };

  while (it < bound) {
    sampler.sample(n, std::span<std::size_t>(sample_idx));
    sample.clear();
    for (std::size_t i = 0; i < s; ++i) sample.push_back(data[sample_idx[i]]);
    candidates.clear();
    estimator.fit(std::span<const Match>(sample), candidates);
    for (auto& cand : candidates) {
      std::size_t count;
      if (sprt) {
        if (!sprt_passes(cand)) continue;
        count = ransac_detail::form_mask(residuals, consensus.threshold_sq, work_mask);
      } else {
        count = evaluate(cand);
      }
      if (accept(cand, count)) ++improvements;
    }
    // Local optimisation every `lo_every` improvements.
    if (config.lo_every - 1u < improvements) {
      if (best_mask.empty()) {
        improvements = 0;
      } else if (std::find(best_mask.begin(), best_mask.end(), std::uint8_t{1}) != best_mask.end()) {
        collect_inliers(best_mask);
        if (lo_inliers.size() >= s + 1) {
          refit_candidates.clear();
          estimator.refit(std::span<const Match>(lo_inliers), refit_candidates);
          for (auto& cand : refit_candidates) accept(cand, evaluate(cand));
        }
        improvements = 0;
      }
    }
    ++it;
  }

  out.num_iters = it;
  if (!best_model) return out;

  // Final refit on the best model's inliers; an equal count replaces here.
  out.model = std::move(best_model);
  out.inliers = best_mask;
  std::size_t running = best_count;
  collect_inliers(best_mask);
  if (lo_inliers.size() >= s + 1) {
    refit_candidates.clear();
    estimator.refit(std::span<const Match>(lo_inliers), refit_candidates);
    for (auto& cand : refit_candidates) {
      const std::size_t count = evaluate(cand);
      if (count >= running) {
        out.model = std::move(cand);
        out.inliers = work_mask;
        running = count;
      }
    }
  }
  out.score = static_cast<double>(running);
  return out;
}

}  // namespace mivra::g3d
