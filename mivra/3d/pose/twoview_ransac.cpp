/*
 * Fits a homography, a fundamental or an essential matrix to matched points that contain outliers.
 * Each arm draws a small sample, solves it, scores the model on every correspondence, keeps it if
 * it beats the best so far, and lowers the iteration bound to suit the new inlier ratio. Masks are
 * reused buffers, so they are zeroed before each scoring. The homography arm can end with a
 * least-squares refit and the fundamental arm with local optimisation and a plane check, while the
 * essential arm works in parallel batches but takes results in draw order.
 */
#include "mivra/3d/pose/twoview_ransac.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "mivra/3d/pose/essential_5pt.hpp"
#include "mivra/3d/pose/fundamental.hpp"
#include "mivra/3d/pose/homography.hpp"
#include "mivra/3d/pose/homography_4pt.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/rng.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::g3d {
namespace {

constexpr double kLnOneMinusP99 = -4.605170185988091;    // ln(1 - 0.99)
constexpr double kLnOneMinusP9999 = -9.210340371976294;  // ln(1 - 0.9999)

core::ChaCha12 make_rng(const TwoViewRansacSettings& settings) {
  return settings.seed ? core::ChaCha12::seed_from_u64(*settings.seed) : core::ChaCha12::from_entropy();
}

// The adaptive iteration bound after an improvement to `best_count` inliers.
std::uint64_t update_bound(std::uint64_t bound, std::uint64_t draws, std::uint64_t max_iterations,
                           std::uint64_t best_count, std::size_t n, int sample_size, double ln_one_minus_p) {
  // w^sample_size approximates the chance that a sample holds inliers only, so l is the log of the
  // chance that one draw fails. With w = 0.5 and 4 points, l = ln(0.9375) = -0.0645, and -4.605 /
  // l gives 71.4, rounded up to 72 draws.
  const double w = static_cast<double>(best_count) / static_cast<double>(n);
  const double l = std::log(1.0 - std::pow(w, sample_size));
  // A tiny ratio makes l round to zero, which would be a useless divisor; the negated test also
  // catches NaN. With w = 1, l is minus infinity, iters is 0 and the result is draws.
  if (!(l < -1e-12)) return bound;
  const double iters = std::ceil(ln_one_minus_p / l);
  if (!std::isfinite(iters)) return bound;
  // The result is never below draws, so the essential arm's unsigned bound - draws cannot wrap.
  // The best count never falls, so successive bounds never grow.
  return std::max(draws, std::min(max_iterations, core::saturate_cast<std::uint64_t>(iters)));
}

// Equal counts are settled by the smaller error sum, and an exact tie keeps the earlier model, so
// the order of candidates matters. The arms start with count 0 and an infinite sum, so even a
// model without inliers can become the first best; min_inliers has to reject it later.
bool improves(const InlierScore& s, std::uint64_t best_count, double best_sum) {
  return s.count > best_count || (s.count == best_count && s.sum < best_sum);
}

// The exact homography of four correspondences, or nothing when invalid.
std::optional<Mat3F64> four_point(std::span<const Vec2F64, 4> src, std::span<const Vec2F64, 4> dst) {
  std::array<double, 9> h;
  if (!homography_4pt2d(src, dst, h)) return std::nullopt;
  return Mat3F64::from_rows(h);
}

struct Coords {
  std::vector<double> x1, y1, x2, y2;
  explicit Coords(std::span<const Vec2F64> p1, std::span<const Vec2F64> p2) {
    std::tie(x1, y1) = split_xy(p1);
    std::tie(x2, y2) = split_xy(p2);
  }
};

}  // namespace

InlierScore score_inliers_f(const Mat3F64& f, std::span<const double> x1, std::span<const double> y1,
                            std::span<const double> x2, std::span<const double> y2, double threshold_sq,
                            std::span<std::uint8_t> mask) {
  InlierScore s;
  for (std::size_t i = 0; i < x1.size(); ++i) {
    const double err = sampson_distance(f, x1[i], y1[i], x2[i], y2[i]);
    // The finiteness test keeps an infinite error out of the sum even when the threshold is
    // infinite.
    if (std::isfinite(err) && err <= threshold_sq) {
      mask[i] = 1;
      ++s.count;
      s.sum += err;
    }
  }
  return s;
}

InlierScore score_inliers_h(const Mat3F64& h, std::span<const double> x1, std::span<const double> y1,
                            std::span<const double> x2, std::span<const double> y2, double threshold_sq,
                            std::span<std::uint8_t> mask) {
  InlierScore s;
  for (std::size_t i = 0; i < x1.size(); ++i) {
    const double err = transfer_error(h, x1[i], y1[i], x2[i], y2[i]);
    if (std::isfinite(err) && err <= threshold_sq) {
      mask[i] = 1;
      ++s.count;
      s.sum += err;
    }
  }
  return s;
}

bool sample_is_degenerate(std::span<const Vec2F64, 4> p) {
  double minx = p[0].x, maxx = p[0].x, miny = p[0].y, maxy = p[0].y;
  for (int i = 1; i < 4; ++i) {
    minx = std::min(minx, p[i].x);
    maxx = std::max(maxx, p[i].x);
    miny = std::min(miny, p[i].y);
    maxy = std::max(maxy, p[i].y);
  }
  const double rx = maxx - minx, ry = maxy - miny;
  // The extent is floored at 1, so a cluster far smaller than one unit is rejected whatever its
  // shape: in a square of side 0.05 each cross product is 0.0025, below the limit of 0.01.
  double l = 1.0;
  if (rx > l) l = rx;
  if (ry > l) l = ry;
  const double limit = 0.01 * l * l;
  constexpr int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  for (const auto& t : kTriples) {
    const Vec2F64 a = p[t[0]], b = p[t[1]], c = p[t[2]];
    const double cross = std::abs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
    if (cross < limit) return true;
  }
  return false;
}

std::pair<std::vector<double>, std::vector<double>> split_xy(std::span<const Vec2F64> points) {
  std::vector<double> xs(points.size()), ys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    xs[i] = points[i].x;
    ys[i] = points[i].y;
  }
  return {std::move(xs), std::move(ys)};
}

std::expected<RansacResult, TwoViewError> ransac_homography(std::span<const Vec2F64> pts1,
                                                            std::span<const Vec2F64> pts2,
                                                            const TwoViewRansacSettings& settings) {
  const std::size_t n = pts1.size();
  if (n < 4 || n != pts2.size()) return std::unexpected(TwoViewError::insufficient(4));
  // Zero iterations must be refused here because the loop below tests its bound only after a draw.
  if (settings.max_iterations == 0) return std::unexpected(TwoViewError::ransac_failed());
  auto rng = make_rng(settings);
  const Coords c(pts1, pts2);
  std::vector<std::uint8_t> mask(n), best_mask(n);
  const double thr_sq = settings.threshold * settings.threshold;

  std::optional<Mat3F64> best;
  std::uint64_t best_count = 0;
  double best_sum = std::numeric_limits<double>::infinity();
  std::uint64_t bound = settings.max_iterations, draws = 0, last_improvement = 0;
  while (true) {
    const auto idx = rng.sample_distinct(n, 4);
    ++draws;
    std::array<Vec2F64, 4> src, dst;
    for (int k = 0; k < 4; ++k) {
      src[k] = pts1[idx[k]];
      dst[k] = pts2[idx[k]];
    }
    std::optional<Mat3F64> h;
    // A near-collinear triple in either view skips the solver, but the draw still counts towards
    // the bound and the stall limit.
    if (!sample_is_degenerate(src) && !sample_is_degenerate(dst)) h = four_point(src, dst);
    if (h) {
      std::fill(mask.begin(), mask.end(), 0);
      const InlierScore s = score_inliers_h(*h, c.x1, c.y1, c.x2, c.y2, thr_sq, mask);
      if (improves(s, best_count, best_sum)) {
        best = *h;
        best_count = s.count;
        best_sum = s.sum;
        std::swap(mask, best_mask);
        if (s.count == n) break;
        bound = update_bound(bound, draws, settings.max_iterations, best_count, n, 4, kLnOneMinusP99);
        last_improvement = draws;
      }
    }
    // Besides the adaptive bound, 200 draws in a row without improvement end the search.
    // last_improvement starts at 0, so if the first 200 draws give no model the arm reports
    // failure.
    if (draws >= bound || draws - last_improvement >= 200) break;
  }
  if (!best || best_count < settings.min_inliers) return std::unexpected(TwoViewError::ransac_failed());

  Mat3F64 model = *best;
  if (settings.refit && best_count >= 4) {
    std::vector<Vec2F64> in1, in2;
    for (std::size_t i = 0; i < n; ++i) {
      if (best_mask[i]) {
        in1.push_back(pts1[i]);
        in2.push_back(pts2[i]);
      }
    }
    // The refit uses all inliers, but replaces the sampled model only if its error sum over that
    // same set is smaller; a NaN sum fails the comparison. The mask and count stay those of the
    // sampled model either way.
    if (auto hr = homography_dlt(in1, in2)) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (best_mask[i]) sum += transfer_error(*hr, c.x1[i], c.y1[i], c.x2[i], c.y2[i]);
      }
      if (sum < best_sum) {
        model = *hr;
        best_sum = sum;
      }
    }
  }
  return RansacResult{std::move(best_mask), model, best_count, best_sum};
}

namespace {

// Local optimisation and plane check of the fundamental arm, in place.
struct FundamentalBest {
  Mat3F64 model;
  std::vector<std::uint8_t> mask;
  std::uint64_t count = 0;
  double sum = std::numeric_limits<double>::infinity();

  // Accepts only improvements, so the best never gets worse. The caller's buffer is swapped for
  // the old mask, so both need one entry per correspondence and the caller must zero its buffer
  // before scoring again.
  void offer(const Mat3F64& f, std::vector<std::uint8_t>& candidate_mask, const InlierScore& s) {
    if (!improves(s, count, sum)) return;
    model = f;
    count = s.count;
    sum = s.sum;
    std::swap(mask, candidate_mask);
  }
};

// Refits the best model on inliers gathered with a tolerance that shrinks from 4 times the
// threshold to the threshold itself. Wide tolerances bring in points a rough model just misses,
// but each refit is judged at the strict threshold.
void local_optimise(FundamentalBest& best, std::span<const Vec2F64> pts1, std::span<const Vec2F64> pts2,
                    const Coords& c, double threshold, double thr_sq) {
  constexpr double kMultipliers[6] = {4.0, 3.4, 2.8, 2.2, 1.6, 1.0};
  const std::size_t n = pts1.size();
  std::vector<std::uint8_t> wide(n), fresh(n);
  for (int sweep = 0; sweep < 3; ++sweep) {
    const std::uint64_t start_count = best.count;
    const double start_sum = best.sum;
    for (const double m : kMultipliers) {
      // With a threshold of 1 the squared limits are 16, 11.56, 7.84, 4.84, 2.56 and 1. Each step
      // selects points with the current best model, so a rejected refit does not steer the next
      // one.
      const double t = m <= 1.0 ? thr_sq : (threshold * m) * (threshold * m);
      std::fill(wide.begin(), wide.end(), 0);
      const InlierScore ws = score_inliers_f(best.model, c.x1, c.y1, c.x2, c.y2, t, wide);
      if (ws.count < 8) break;
      std::vector<Vec2F64> in1, in2;
      in1.reserve(ws.count);
      in2.reserve(ws.count);
      for (std::size_t i = 0; i < n; ++i) {
        if (wide[i]) {
          in1.push_back(pts1[i]);
          in2.push_back(pts2[i]);
        }
      }
      const auto f = fundamental_8point(in1, in2);
      if (!f) break;
      std::fill(fresh.begin(), fresh.end(), 0);
      const InlierScore s = score_inliers_f(*f, c.x1, c.y1, c.x2, c.y2, thr_sq, fresh);
      best.offer(*f, fresh, s);
    }
    if (best.count == start_count && !(best.sum < start_sum)) break;
  }
}

Vec3F64 apply(const Mat3F64& h, double x, double y) { return h * Vec3F64{x, y, 1.0}; }

// Looks for a plane that holds most of the inliers and, if there is one, builds fundamental
// matrices from its homography and the points off it. Points on a single plane do not determine F,
// so samples dominated by one plane can mislead the 8-point solver. At least 4 inliers are needed
// to sample from, which the caller's check for 12 ensures.
void plane_check(FundamentalBest& best, const Coords& c, double thr_sq, core::ChaCha12& rng) {
  std::vector<double> x1, y1, x2, y2;
  for (std::size_t i = 0; i < best.mask.size(); ++i) {
    if (best.mask[i]) {
      x1.push_back(c.x1[i]);
      y1.push_back(c.y1[i]);
      x2.push_back(c.x2[i]);
      y2.push_back(c.y2[i]);
    }
  }
  const std::size_t ci = x1.size();
  std::optional<Mat3F64> plane;
  std::vector<std::uint8_t> plane_mask(ci), trial_mask(ci);
  std::uint64_t plane_count = 0;
  for (int trial = 0; trial < 15; ++trial) {
    const auto idx = rng.sample_distinct(ci, 4);
    std::array<Vec2F64, 4> src, dst;
    for (int k = 0; k < 4; ++k) {
      src[k] = {x1[idx[k]], y1[idx[k]]};
      dst[k] = {x2[idx[k]], y2[idx[k]]};
    }
    if (sample_is_degenerate(src) || sample_is_degenerate(dst)) continue;
    const auto h = four_point(src, dst);
    if (!h) continue;
    std::fill(trial_mask.begin(), trial_mask.end(), 0);
    const InlierScore s = score_inliers_h(*h, x1, y1, x2, y2, thr_sq, trial_mask);
    if (s.count > plane_count) {
      plane = *h;
      plane_count = s.count;
      std::swap(plane_mask, trial_mask);
    }
  }
  // Integer form of plane_count / ci >= 3/4: with 12 inliers the plane must hold at least 9.
  if (!plane || !(3 * ci <= 4 * plane_count)) return;
  std::vector<std::size_t> off;
  for (std::size_t i = 0; i < ci; ++i) {
    if (!plane_mask[i]) off.push_back(i);
  }
  const std::size_t k = off.size();
  // One off-plane point gives only a line through the epipole, so two are needed. The number of
  // pairs is capped at 30: 8 points give 28, while 9 would give 36.
  if (k < 2) return;
  const std::size_t pairs = std::min<std::size_t>(k * (k - 1) / 2, 30);
  const std::size_t n = c.x1.size();
  std::vector<std::uint8_t> fresh(n);
  std::size_t taken = 0;
  for (std::size_t a = 0; a < k && taken < pairs; ++a) {
    for (std::size_t b = a + 1; b < k && taken < pairs; ++b) {
      ++taken;
      const std::size_t ia = off[a], ib = off[b];
      // The homography predicts where the point would appear in view 2 if it lay on the plane, and
      // the line from there to its actual match passes through the epipole. Two such lines cross
      // at the epipole e, and F is the skew matrix of e times the homography.
      const Vec3F64 la = Vec3F64{x2[ia], y2[ia], 1.0}.cross(apply(*plane, x1[ia], y1[ia]));
      const Vec3F64 lb = Vec3F64{x2[ib], y2[ib], 1.0}.cross(apply(*plane, x1[ib], y1[ib]));
      const Vec3F64 e = la.cross(lb);
      if (e.dot(e) < 1e-20) continue;
      const Mat3F64 f = algebra::skew<Mat3F64>(e) * *plane;
      std::fill(fresh.begin(), fresh.end(), 0);
      // Scoring covers all n correspondences, so the count compares directly with best.count and
      // points rejected earlier can return.
      const InlierScore s = score_inliers_f(f, c.x1, c.y1, c.x2, c.y2, thr_sq, fresh);
      best.offer(f, fresh, s);
    }
  }
}

}  // namespace

std::expected<RansacResult, TwoViewError> ransac_fundamental(std::span<const Vec2F64> pts1,
                                                             std::span<const Vec2F64> pts2,
                                                             const TwoViewRansacSettings& settings) {
  const std::size_t n = pts1.size();
  if (n < 8 || n != pts2.size()) return std::unexpected(TwoViewError::insufficient(8));
  if (settings.max_iterations == 0) return std::unexpected(TwoViewError::ransac_failed());
  auto rng = make_rng(settings);
  const Coords c(pts1, pts2);
  const double thr_sq = settings.threshold * settings.threshold;
  std::vector<std::uint8_t> mask(n);
  FundamentalBest best;
  best.mask.assign(n, 0);
  bool found = false;
  std::uint64_t bound = settings.max_iterations, draws = 0;
  std::array<Vec2F64, 8> s1, s2;
  while (draws < bound) {
    const auto idx = rng.sample_distinct(n, 8);
    ++draws;
    for (int k = 0; k < 8; ++k) {
      s1[k] = pts1[idx[k]];
      s2[k] = pts2[idx[k]];
    }
    const auto f = fundamental_8point(s1, s2);
    if (!f) continue;
    std::fill(mask.begin(), mask.end(), 0);
    const InlierScore s = score_inliers_f(*f, c.x1, c.y1, c.x2, c.y2, thr_sq, mask);
    if (!improves(s, best.count, best.sum)) continue;
    best.offer(*f, mask, s);
    found = true;
    if (s.count == n) break;
    bound = update_bound(bound, draws, settings.max_iterations, best.count, n, 8, kLnOneMinusP9999);
  }
  // min_inliers is tested before the refinement, so local optimisation cannot rescue a model that
  // falls short.
  if (!found || best.count < settings.min_inliers) return std::unexpected(TwoViewError::ransac_failed());
  if (settings.refit && best.count >= 8) {
    local_optimise(best, pts1, pts2, c, settings.threshold, thr_sq);
    // The plane check continues the loop's generator, so a seeded call stays repeatable, and it
    // starts from the already optimised inlier set.
    if (best.count >= 12) plane_check(best, c, thr_sq, rng);
  }
  return RansacResult{std::move(best.mask), best.model, best.count, best.sum};
}

std::expected<RansacResult, TwoViewError> ransac_essential_5pt(std::span<const Vec2F64> pts1,
                                                               std::span<const Vec2F64> pts2, const Mat3F64& k1,
                                                               const Mat3F64& k2,
                                                               const TwoViewRansacSettings& settings) {
  const std::size_t n = pts1.size();
  if (n < 5 || n != pts2.size()) return std::unexpected(TwoViewError::insufficient(5));
  const Mat3F64 k1i = inverse_adjugate(k1), k2i = inverse_adjugate(k2);
  std::vector<Point2> n1(n), n2(n);
  const auto normalise = [](const Mat3F64& ki, const Vec2F64& p, Point2& out) {
    const Vec3F64 q = ki * Vec3F64{p.x, p.y, 1.0};
    // A z near zero leaves the point without a finite normalised position. One such point in
    // either view fails the whole call.
    if (std::abs(q.z) < 1e-12) return false;
    out = {q.x / q.z, q.y / q.z};
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!normalise(k1i, pts1[i], n1[i]) || !normalise(k2i, pts2[i], n2[i])) {
      return std::unexpected(TwoViewError::insufficient(5));
    }
  }
  const Coords c(pts1, pts2);
  const double thr_sq = settings.threshold * settings.threshold;
  if (settings.max_iterations == 0) return std::unexpected(TwoViewError::ransac_failed());
  auto rng = make_rng(settings);
  const Mat3F64 k2it = k2i.transpose();

  // Draws are solved and scored in batches on the pool, then taken in draw
  // order exactly as a serial loop would: the bound only shrinks, so work past
  // the point where the loop ends is discarded, and nothing draws from the
  // generator after the loop.
  struct Candidate {
    Mat3F64 e;
    InlierScore score;
  };
  constexpr std::uint64_t kBatch = 32;
  std::optional<Mat3F64> best;
  std::uint64_t best_count = 0;
  double best_sum = std::numeric_limits<double>::infinity();
  std::uint64_t bound = settings.max_iterations, draws = 0;
  std::vector<std::vector<std::size_t>> samples;
  std::vector<std::vector<Candidate>> results;
  // Runs on pool threads. It writes only results[d] and the scratch mask of its own range, so no
  // lock is needed. One sample can yield several candidates or none.
  const auto solve_and_score = [&](std::size_t d, std::vector<std::uint8_t>& scratch) {
    std::array<Point2, 5> s1, s2;
    for (int k = 0; k < 5; ++k) {
      s1[k] = n1[samples[d][k]];
      s2[k] = n2[samples[d][k]];
    }
    for (const RowMat3& rows : essential_5pt_rows(s1, s2)) {
      const Mat3F64 e = Mat3F64::from_rows(rows);
      std::fill(scratch.begin(), scratch.end(), 0);
      results[d].push_back({e, score_inliers_f(k2it * e * k1i, c.x1, c.y1, c.x2, c.y2, thr_sq, scratch)});
    }
  };
  bool done = false;
  while (!done && draws < bound) {
    // The batch never reaches past the bound. If the first batch lowers it to 114 (inlier ratio
    // 0.6), the batches are 32, 32, 32 and 18 draws.
    const std::uint64_t batch = std::min(kBatch, bound - draws);
    samples.resize(batch);
    results.assign(batch, {});
    // Sampling stays on the calling thread, ahead of the parallel step, so the samples depend on
    // the seed and not on thread timing.
    for (auto& smp : samples) smp = rng.sample_distinct(n, 5);
    core::parallel_for_items(batch, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint8_t> scratch(n);
      for (std::size_t d = begin; d < end; ++d) solve_and_score(d, scratch);
    });
    // Testing the bound again for each draw drops the rest of the batch once an improvement has
    // lowered the bound to the current count.
    for (std::uint64_t d = 0; d < batch && draws < bound; ++d) {
      ++draws;
      bool improved = false;
      for (const Candidate& cand : results[d]) {
        if (improves(cand.score, best_count, best_sum)) {
          best = cand.e;
          best_count = cand.score.count;
          best_sum = cand.score.sum;
          improved = true;
        }
      }
      if (improved) {
        if (best_count == n) {
          done = true;
          break;
        }
        bound = update_bound(bound, draws, settings.max_iterations, best_count, n, 5, kLnOneMinusP9999);
      }
    }
  }
  if (!best || best_count < settings.min_inliers) return std::unexpected(TwoViewError::ransac_failed());
  std::vector<std::uint8_t> best_mask(n);
  // Candidates carry no mask, so the winner's is rebuilt by scoring the same product again, into a
  // fresh zeroed buffer.
  score_inliers_f(k2it * *best * k1i, c.x1, c.y1, c.x2, c.y2, thr_sq, best_mask);
  return RansacResult{std::move(best_mask), *best, best_count, best_sum};
}

}  // namespace mivra::g3d
