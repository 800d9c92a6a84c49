/*
 * Turns pixel matches between two calibrated views into a relative pose and a sparse set of
 * points. The solvers wrap their RANSAC results as an EpipolarFit, which carries the fitted model
 * beside the essential matrix used for decomposition. In TwoViewEstimator::estimate the winning
 * model's inlier mask then steers the vote, the triangulation and the refiner. Refinement runs
 * last, so votes and points come from the unrefined pose.
 */
#include "mivra/3d/pose/twoview.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "mivra/3d/pose/essential.hpp"
#include "mivra/3d/pose/fundamental.hpp"
#include "mivra/3d/pose/homography.hpp"
#include "mivra/3d/pose/triangulation.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::g3d {
namespace {

Vec3F64 unit(const Vec3F64& v) { return v * (1.0 / v.norm()); }

Vec2F64 dehomogenise(const Mat3F64& ki, const Vec2F64& p) {
  const Vec3F64 q = ki * Vec3F64{p.x, p.y, 1.0};
  return {q.x / q.z, q.y / q.z};
}

}  // namespace

std::expected<EpipolarFit, TwoViewError> Fundamental8ptSolver::estimate(std::span<const Vec2F64> pts1,
                                                                        std::span<const Vec2F64> pts2,
                                                                        const Mat3F64& k1, const Mat3F64& k2) const {
  auto r = ransac_fundamental(pts1, pts2, settings);
  if (!r) return std::unexpected(r.error());
  // The projected matrix is kept apart from r->model: the fit still reports the fundamental matrix
  // that its inliers were counted against.
  const auto e = enforce_essential_constraints(essential_from_fundamental(r->model, k1, k2));
  if (!e) return std::unexpected(TwoViewError::decomposition_failed());
  return EpipolarFit{TwoViewModelKind::Fundamental, std::move(*r), *e, settings.threshold};
}

std::expected<EpipolarFit, TwoViewError> EssentialNister5ptSolver::estimate(std::span<const Vec2F64> pts1,
                                                                            std::span<const Vec2F64> pts2,
                                                                            const Mat3F64& k1,
                                                                            const Mat3F64& k2) const {
  auto r = ransac_essential_5pt(pts1, pts2, k1, k2, settings);
  if (!r) return std::unexpected(r.error());
  // Copied out first, because the braces below are evaluated left to right and r is moved from
  // before the third field is set.
  const Mat3F64 e = r->model;
  return EpipolarFit{TwoViewModelKind::Essential, std::move(*r), e, settings.threshold};
}

std::pair<Mat3F64, Vec3F64> LmRefiner::refine(const Mat3F64& rotation, const Vec3F64& translation,
                                              const RefinementContext& ctx) const {
  // A relative pose up to scale has five degrees of freedom and each match gives one epipolar
  // constraint, so five or fewer matches leave no redundancy to fit.
  if (ctx.inlier_count < 6) return {rotation, translation};
  std::vector<Vec2F64> in1, in2;
  for (std::size_t i = 0; i < ctx.inliers.size(); ++i) {
    if (ctx.inliers[i]) {
      in1.push_back(ctx.pts1[i]);
      in2.push_back(ctx.pts2[i]);
    }
  }
  auto [r, t] = refine_pose_lm(rotation, translation, in1, in2, ctx.k1, ctx.k2, lm);
  // The passes below score against a fundamental matrix built from the pose, so homography models
  // skip them. An empty list skips the pass at multiplier 1 as well.
  if (ctx.model_kind == TwoViewModelKind::Homography || anneal_thresholds.empty()) return {r, t};

  LmPoseSettings annealed = lm;
  // Half the iterations, but at least 3: a limit of 20 becomes 10, a limit of 4 becomes 3.
  annealed.max_iters = lm.max_iters / 2 > 3 ? lm.max_iters / 2 : 3;
  const Mat3F64 k1i = inverse_adjugate(ctx.k1);
  const Mat3F64 k2it = inverse_adjugate(ctx.k2).transpose();
  const auto [x1, y1] = split_xy(ctx.pts1);
  const auto [x2, y2] = split_xy(ctx.pts2);
  const std::size_t n = ctx.pts1.size();
  std::vector<std::uint8_t> mask(n);
  // Overwrites the shared mask on each call, so a selection must be read before the next score or
  // truncated_cost.
  const auto score = [&](const Mat3F64& rr, const Vec3F64& tt, double thr) {
    std::fill(mask.begin(), mask.end(), 0);
    return score_inliers_f(fundamental_from_rt(rr, tt, k1i, k2it), x1, y1, x2, y2, thr * thr, mask);
  };
  // Truncated cost at the model's threshold: Σ min(Sampson², threshold²).
  const double thr_sq = ctx.threshold * ctx.threshold;
  const auto truncated_cost = [&](const Mat3F64& rr, const Vec3F64& tt) {
    const InlierScore s = score(rr, tt, ctx.threshold);
    // With n = 100, 80 inliers summing to 12 and a threshold of 2, the cost is 12 + 20·4 = 92.
    return s.sum + static_cast<double>(n - s.count) * thr_sq;
  };
  // Each pass re-selects, among all correspondences, those within the pass's
  // threshold of the current pose and refits on them. The first pass, at the
  // model's own threshold, drops the few outliers RANSAC let in (near the
  // epipole any F nearly fits them, and they pull the unweighted fit by
  // tenths of a degree) and takes in the inliers a minimal-sample model
  // missed. A pass that raises the truncated cost is discarded and ends the
  // passes: tight thresholds on noisy points otherwise select by agreement
  // with the current pose and can drag it away.
  std::vector<double> passes{1.0};
  passes.insert(passes.end(), anneal_thresholds.begin(), anneal_thresholds.end());
  double cost = truncated_cost(r, t);
  for (const double m : passes) {
    const InlierScore s = score(r, t, ctx.threshold * m);
    if (s.count < anneal_min_inliers) break;
    std::vector<Vec2F64> p1, p2;
    p1.reserve(s.count);
    p2.reserve(s.count);
    for (std::size_t i = 0; i < n; ++i) {
      if (mask[i]) {
        p1.push_back(ctx.pts1[i]);
        p2.push_back(ctx.pts2[i]);
      }
    }
    const auto [rn, tn] = refine_pose_lm(r, t, p1, p2, ctx.k1, ctx.k2, annealed);
    const double cost_n = truncated_cost(rn, tn);
    // Written as a negation so that a NaN cost also ends the passes and keeps the last accepted
    // pose.
    if (!(cost_n <= cost)) break;
    r = rn;
    t = tn;
    cost = cost_n;
  }
  return {r, t};
}

// Moves the solver and refiner out, which leaves the builder spent. The estimator holds them as
// shared pointers to const, so its copies share them.
TwoViewEstimator TwoViewEstimatorBuilder::build() && {
  TwoViewEstimator e;
  e.homography = homography;
  e.epipolar_solver = std::move(epipolar);
  e.refiner = std::move(pose_refiner);
  e.homography_inlier_ratio = homography_inlier_ratio;
  e.min_parallax_deg = min_parallax_deg;
  e.min_votes = min_votes;
  e.ambiguity_ratio = ambiguity_ratio;
  e.min_parallax_votes = min_parallax_votes;
  e.min_parallax_vote_fraction = min_parallax_vote_fraction;
  return e;
}

std::expected<TwoViewResult, TwoViewError> TwoViewEstimator::estimate(std::span<const Vec2F64> pts1,
                                                                      std::span<const Vec2F64> pts2,
                                                                      const Mat3F64& k1, const Mat3F64& k2) const {
  // Each arm writes only its own slot, so the two need no lock.
  std::optional<std::expected<EpipolarFit, TwoViewError>> epi;
  std::optional<std::expected<RansacResult, TwoViewError>> hom;
  mivra::core::parallel_invoke([&] { epi = epipolar_solver->estimate(pts1, pts2, k1, k2); },
                               [&] { hom = ransac_homography(pts1, pts2, homography); });
  // A failed arm leaves the choice to the other one.
  if (!*epi && !*hom) return std::unexpected(epi->error());
  EpipolarFit* fit = *epi ? &**epi : nullptr;
  RansacResult* hr = *hom ? &**hom : nullptr;

  // With the default 0.8 and 100 epipolar inliers, 81 homography inliers choose the homography and
  // 80 do not. If fit is null, hr is set, because a double failure has already returned.
  const bool use_h = !fit || (hr && static_cast<double>(hr->inlier_count) >
                                        homography_inlier_ratio * static_cast<double>(fit->ransac.inlier_count));
  const TwoViewModelKind kind = use_h ? TwoViewModelKind::Homography : fit->model_kind;
  // Refers into the winning arm's result rather than copying; it is moved into the output at the
  // end.
  std::vector<std::uint8_t>& mask = use_h ? hr->inliers : fit->ransac.inliers;
  const std::uint64_t count = use_h ? hr->inlier_count : fit->ransac.inlier_count;
  const double threshold = use_h ? homography.threshold : fit->threshold;
  const Mat3F64 model = use_h ? hr->model : fit->ransac.model;

  const Mat3F64 k1i = inverse_adjugate(k1), k2i = inverse_adjugate(k2);
  const std::size_t n = pts1.size();
  std::vector<Vec3F64> f1(n), f2(n);
  for (std::size_t i = 0; i < n; ++i) {
    f1[i] = unit(k1i * Vec3F64{pts1[i].x, pts1[i].y, 1.0});
    f2[i] = unit(k2i * Vec3F64{pts2[i].x, pts2[i].y, 1.0});
  }

  std::vector<std::pair<Mat3F64, Vec3F64>> candidates;
  if (use_h) {
    for (const Pose3d& p : decompose_homography(model, k1, k2)) candidates.emplace_back(p.rotation, p.translation);
    if (candidates.empty()) return std::unexpected(TwoViewError::ransac_failed());
  } else {
    const auto four = decompose_essential(fit->essential);
    if (!four) return std::unexpected(TwoViewError::decomposition_failed());
    candidates.assign(four->begin(), four->end());
  }

  const double s_min = std::sin(min_parallax_deg * 0.017453292519943295);
  std::uint64_t best = 0, second = 0;
  std::optional<std::size_t> best_index;
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const auto& [r, t] = candidates[ci];
    const Mat3F64 rt = r.transpose();
    // a is minus the second camera's centre in view-1 axes.
    const Vec3F64 a = rt * t;
    std::uint64_t good = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!mask[i]) continue;
      const Vec3F64 g = rt * f2[i];
      const double c = f1[i].dot(g);
      // For unit rays q is the squared sine of the angle between them. The default floor of 1°
      // skips q below about 3.05e-4, which also keeps the divisions below away from zero.
      const double q = 1.0 - c * c;
      if (q < s_min * s_min) continue;
      const double ag = a.dot(g), af = a.dot(f1[i]);
      // Least-squares depths along both rays, from l1·f1 + a = l2·g. With R = I, t = (-1, 0, 0)
      // and a point at (0, 0, 1), c = 0.707 and q = 0.5 give l1 = 1 and l2 = 1.414, both in front.
      const double l1 = (c * ag - af) / q;
      const double l2 = (ag - c * af) / q;
      if (l1 > 1e-8 && l2 > 1e-8) ++good;
    }
    // A tie keeps the earlier candidate and lands in second: votes of 40, 50, 50 end with best =
    // second = 50, a ratio of 1 for the ambiguity test.
    if (good >= min_votes && good > best) {
      second = best;
      best = good;
      best_index = ci;
    } else {
      second = std::max(second, good);
    }
  }
  if (!best_index) return std::unexpected(TwoViewError::ransac_failed());
  // 205 inliers at 0.1 give ⌈20.5⌉ = 21 needed votes; 50 give 5, so the minimum of 8 applies. The
  // cap at 1e18 keeps the cast in range, and a negative or NaN share counts as 0.
  const double share = std::ceil(min_parallax_vote_fraction * static_cast<double>(count));
  const std::uint64_t needed =
      std::max(min_parallax_votes, share > 0.0 ? static_cast<std::uint64_t>(std::min(share, 1e18)) : 0);
  if (best < needed) return std::unexpected(TwoViewError::insufficient_parallax(best, count, needed));
  // A limit of 1 or more turns the test off. best is at least 1 here, since best_index is set only
  // when a vote exceeds the previous best.
  if (ambiguity_ratio < 1.0) {
    const double ratio = static_cast<double>(second) / static_cast<double>(best);
    if (ratio > ambiguity_ratio) return std::unexpected(TwoViewError::ambiguous(best, second, ratio, ambiguity_ratio));
  }
  const auto [r, t] = candidates[*best_index];

  TwoViewResult out;
  const Mat3F64 rt = r.transpose();
  const Vec3F64 c2 = rt * t;
  for (std::size_t i = 0; i < n; ++i) {
    if (!mask[i]) continue;
    const auto x = triangulate_point_linear(r, t, dehomogenise(k1i, pts1[i]), dehomogenise(k2i, pts2[i]));
    if (!x || !(x->z > 0.0) || !((r * *x + t).z > 0.0)) continue;
    // The vector from the second camera's centre to the point, so the angle between x and v is the
    // parallax at the point.
    const Vec3F64 v = *x + c2;
    const double nx = x->norm(), nv = v.norm();
    if (!(nx > 1e-12) || !(nv > 1e-12)) continue;
    // Rounding can push the cosine just past 1, where acos returns NaN.
    const double cosang = std::clamp(x->dot(v) / (nx * nv), -1.0, 1.0);
    if (!(std::acos(cosang) * 57.29577951308232 >= min_parallax_deg)) continue;
    // Both lists grow together, so points3d[k] belongs to match inlier_indices[k]. They can be
    // shorter than the inlier count, as out.inliers keeps the matches dropped here.
    out.points3d.push_back(*x);
    out.inlier_indices.push_back(i);
  }
  // The context views mask through a span, so refine must finish before mask is moved into the
  // result.
  const RefinementContext ctx{kind, mask, pts1, pts2, k1, k2, count, threshold};
  std::tie(out.rotation, out.translation) = refiner->refine(r, t, ctx);
  out.model_type = kind;
  out.model = model;
  out.inliers = std::move(mask);
  return out;
}

}  // namespace mivra::g3d
