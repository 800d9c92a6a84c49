#include "mivra/3d/ransac/driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace mivra::g3d {
namespace {

using core::ChaCha12;

// y = a x + b from two points; least squares on refit.
struct Pt {
  double x, y;
};
struct Line {
  double a, b;
};
struct LineEstimator {
  using Match = Pt;
  using Model = Line;
  static constexpr std::size_t kSampleSize = 2;
  mutable int refits = 0;

  void fit(std::span<const Pt> s, std::vector<Line>& out) const {
    if (s[0].x == s[1].x) return;
    const double a = (s[1].y - s[0].y) / (s[1].x - s[0].x);
    out.push_back({a, s[0].y - a * s[0].x});
  }
  void refit(std::span<const Pt> s, std::vector<Line>& out) const {
    ++refits;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& p : s) {
      sx += p.x;
      sy += p.y;
      sxx += p.x * p.x;
      sxy += p.x * p.y;
    }
    const double n = static_cast<double>(s.size()), d = n * sxx - sx * sx;
    if (d == 0) return;
    const double a = (n * sxy - sx * sy) / d;
    out.push_back({a, (sy - a * sx) / n});
  }
  double residual(const Line& m, const Pt& p) const {
    const double r = m.a * p.x + m.b - p.y;
    return r * r;
  }
  void residual_batch(const Line& m, std::span<const Pt> d, std::span<double> out) const {
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = residual(m, d[i]);
  }
};

// Correspondences are ids 0..n-1; a model is "the first k ids are inliers".
// `fit` hands out the scripted inlier counts one call after the other (the
// last one repeats); `refit` hands out `refit_counts`.
struct Scripted {
  using Match = int;
  struct Model {
    int k;
    int tag;
  };
  static constexpr std::size_t kSampleSize = 4;
  std::vector<int> fit_counts;
  std::vector<int> refit_counts;
  mutable std::size_t fits = 0;
  mutable int refits = 0;
  mutable int tag = 0;

  void fit(std::span<const int>, std::vector<Model>& out) const {
    const int k = fit_counts[std::min(fits, fit_counts.size() - 1)];
    ++fits;
    if (k >= 0) out.push_back({k, tag++});
  }
  void refit(std::span<const int>, std::vector<Model>& out) const {
    ++refits;
    for (int k : refit_counts) out.push_back({k, tag++});
  }
  double residual(const Model& m, const int& id) const { return id < m.k ? 0.0 : 100.0; }
  void residual_batch(const Model& m, std::span<const int> d, std::span<double> out) const {
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = residual(m, d[i]);
  }
};

std::vector<int> ids(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

RansacConfig plain(std::uint32_t iters) {
  RansacConfig c;
  c.max_iterations = iters;
  c.threshold_sq = 1.0;
  return c;
}

template <typename E>
RansacOutput<typename E::Model> run(const E& e, std::span<const typename E::Match> data, const RansacConfig& cfg,
                                    std::uint64_t seed = 1) {
  UniformSampler sampler(ChaCha12::seed_from_u64(seed));
  ChaCha12 rng = ChaCha12::seed_from_u64(seed);
  return run_with_rng(e, ThresholdConsensus{1.0}, sampler, data, cfg, rng);
}

TEST(RansacDriver, TooFewCorrespondencesOrNoBudgetDrawNothing) {
  Scripted e{{10}, {}};
  const auto three = ids(3);
  UniformSampler sampler(ChaCha12::seed_from_u64(4));
  ChaCha12 rng = ChaCha12::seed_from_u64(4);
  auto out = run_with_rng(e, ThresholdConsensus{1.0}, sampler, std::span<const int>(three), plain(100), rng);
  EXPECT_FALSE(out.model);
  EXPECT_TRUE(out.inliers.empty());
  EXPECT_EQ(out.score, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.num_iters, 0u);
  const auto ten = ids(10);
  out = run_with_rng(e, ThresholdConsensus{1.0}, sampler, std::span<const int>(ten), plain(0), rng);
  EXPECT_FALSE(out.model);
  EXPECT_EQ(out.num_iters, 0u);
  // Neither generator advanced.
  EXPECT_EQ(sampler.rng().next_u32(), ChaCha12::seed_from_u64(4).next_u32());
  EXPECT_EQ(rng.next_u32(), ChaCha12::seed_from_u64(4).next_u32());
}

TEST(RansacDriver, AdaptiveBound) {
  // Every correspondence fits the first candidate: w^s = 1, one iteration.
  const auto data = ids(20);
  auto out = run(Scripted{{20}, {}}, std::span<const int>(data), plain(1000));
  EXPECT_EQ(out.num_iters, 1u);
  EXPECT_EQ(out.score, 20.0);
  // Exactly half: ceil(ln 0.001 / ln(1 - 0.5^4)) = 108.
  const auto hundred = ids(100);
  out = run(Scripted{{50}, {}}, std::span<const int>(hundred), plain(1000));
  EXPECT_EQ(out.num_iters, 108u);
  EXPECT_EQ(ransac_detail::updated_bound(1000, 50, 100, 4, std::log(1 - 0.999)), 108u);
  EXPECT_EQ(ransac_detail::updated_bound(50, 50, 100, 4, std::log(1 - 0.999)), 50u);  // never grows
  // confidence 0: the whole budget runs.
  RansacConfig c = plain(300);
  c.confidence = 0;
  out = run(Scripted{{50}, {}}, std::span<const int>(hundred), c);
  EXPECT_EQ(out.num_iters, 300u);
  // A sample that never yields a candidate still counts.
  out = run(Scripted{{-1}, {}}, std::span<const int>(hundred), plain(37));
  EXPECT_FALSE(out.model);
  EXPECT_EQ(out.num_iters, 37u);
}

TEST(RansacDriver, TieRulesInTheLoopAndTheFinalRefit) {
  const auto data = ids(100);
  // 30 then 30 again: the loop keeps the first (tag 0).
  RansacConfig c = plain(2);
  c.confidence = 0;
  Scripted loop2{{30, 30}, {}};
  auto out = run(loop2, std::span<const int>(data), c);
  ASSERT_TRUE(out.model);
  EXPECT_EQ(out.model->tag, 0);
  EXPECT_EQ(loop2.refits, 1);
  // An equal count from the final refit replaces the model and the mask.
  Scripted fin{{30, 20}, {30}};
  out = run(fin, std::span<const int>(data), c);
  EXPECT_EQ(out.model->tag, 2);
  EXPECT_EQ(out.score, 30.0);
  // A smaller refit count does not.
  Scripted smaller{{30}, {29}};
  c.max_iterations = 1;
  out = run(smaller, std::span<const int>(data), c);
  EXPECT_EQ(out.model->tag, 0);
  // The final refit needs s + 1 inliers: exactly s are returned as found.
  Scripted four{{4}, {90}};
  out = run(four, std::span<const int>(data), c);
  EXPECT_EQ(four.refits, 0);
  EXPECT_EQ(out.score, 4.0);
  EXPECT_EQ(std::count(out.inliers.begin(), out.inliers.end(), 1), 4);
}

TEST(RansacDriver, LocalOptimisationCadence) {
  const auto data = ids(200);
  RansacConfig c = plain(6);
  c.confidence = 0;
  // Improvements at iterations 0, 2, 4 (counts 10, 20, 30 between repeats).
  Scripted never{{10, 10, 20, 20, 30, 30}, {}};
  run(never, std::span<const int>(data), c);
  EXPECT_EQ(never.refits, 1);  // the final refit only
  c.lo_every = 1;
  Scripted every{{10, 10, 20, 20, 30, 30}, {}};
  run(every, std::span<const int>(data), c);
  EXPECT_EQ(every.refits, 3 + 1);
  c.lo_every = 2;
  Scripted second{{10, 10, 20, 20, 30, 30}, {}};
  run(second, std::span<const int>(data), c);
  EXPECT_EQ(second.refits, 1 + 1);
  // An LO candidate with more inliers becomes the best without counting as an improvement.
  c.lo_every = 1;
  Scripted better{{10, 10}, {150}};
  const auto out = run(better, std::span<const int>(data), c);
  EXPECT_EQ(out.score, 150.0);
}

std::vector<Pt> noisy_line(int n, double outlier_ratio, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-10, 10);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<Pt> pts;
  for (int i = 0; i < n; ++i) {
    const double x = u(gen);
    if (i < n * outlier_ratio)
      pts.push_back({x, u(gen) * 5});
    else
      pts.push_back({x, 2 * x - 1 + noise(gen)});
  }
  return pts;
}

TEST(RansacDriver, SeededReproducibilityAndSprt) {
  const auto pts = noisy_line(300, 0.4, 7);
  RansacConfig c = plain(500);
  const auto a = run(LineEstimator{}, std::span<const Pt>(pts), c, 11);
  const auto b = run(LineEstimator{}, std::span<const Pt>(pts), c, 11);
  ASSERT_TRUE(a.model);
  EXPECT_EQ(a.model->a, b.model->a);
  EXPECT_EQ(a.inliers, b.inliers);
  EXPECT_EQ(a.num_iters, b.num_iters);
  EXPECT_NEAR(a.model->a, 2.0, 0.01);
  EXPECT_NEAR(a.model->b, -1.0, 0.02);
  EXPECT_GE(a.score, 170);

  // SPRT on finds the same line.
  RansacConfig s = c;
  s.use_sprt = true;
  const auto sp = run(LineEstimator{}, std::span<const Pt>(pts), s, 11);
  ASSERT_TRUE(sp.model);
  EXPECT_NEAR(sp.model->a, 2.0, 0.01);

  // Invalid SPRT settings: exactly the run without SPRT, second generator untouched.
  for (auto bad : std::vector<std::function<void(RansacConfig&)>>{
           [](RansacConfig& r) { r.sprt_epsilon = 0; }, [](RansacConfig& r) { r.sprt_epsilon = 1; },
           [](RansacConfig& r) { r.sprt_delta = 1.5; }, [](RansacConfig& r) { r.sprt_scale_b = 0; }}) {
    RansacConfig off = s;
    bad(off);
    UniformSampler sampler(ChaCha12::seed_from_u64(11));
    ChaCha12 rng = ChaCha12::seed_from_u64(11);
    const auto o = run_with_rng(LineEstimator{}, ThresholdConsensus{1.0}, sampler, std::span<const Pt>(pts), off, rng);
    EXPECT_EQ(o.model->a, a.model->a);
    EXPECT_EQ(o.inliers, a.inliers);
    EXPECT_EQ(o.num_iters, a.num_iters);
    EXPECT_EQ(rng.next_u32(), ChaCha12::seed_from_u64(11).next_u32());
  }
}

TEST(RansacDriver, SprtBeforeAnyModelStillEvaluatesInFull) {
  // No model yet (best_count < s) and a tiny min_test: a candidate whose
  // ratio trips early (15 outliers in a row, min_test = 100) is still
  // evaluated on all points and accepted.
  const auto data = ids(400);
  RansacConfig c = plain(1);
  c.use_sprt = true;
  c.sprt_epsilon = 0.9;
  const auto out = run(Scripted{{2}, {}}, std::span<const int>(data), c);
  ASSERT_TRUE(out.model);
  EXPECT_EQ(out.score, 2.0);
}

TEST(UniformSampler, DistinctIndicesAndPermutations) {
  UniformSampler s(ChaCha12::seed_from_u64(2));
  std::array<std::size_t, 5> five{};
  s.sample(5, five);
  std::array<std::size_t, 5> sorted = five;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::array<std::size_t, 5>{0, 1, 2, 3, 4}));
  std::array<std::size_t, 6> six{};
  EXPECT_THROW(s.sample(5, six), core::InternalFailure);
}

}  // namespace
}  // namespace mivra::g3d
